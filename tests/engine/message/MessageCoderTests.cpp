// The part-encoder registry, the part-encoder base, the MIME boundary and the engine's start-up.
#include "headers/KvGlobalProtocols.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "message/KvEngineStartup.h"
#include "message/KvMessageCoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Copies the source unchanged: enough to see the base's set-up and the factory at work.
class TCopyEncoder : public TKvMessageEncoder {
public:
    using TKvMessageEncoder::TKvMessageEncoder;
    void EncodePart(TStream& source, TStream& destination) override
    {
        destination.CopyFrom(source, source.Size() - source.Position());
    }
};

class TTaggedInfo : public TKvMessageEncoderInfo {
public:
    explicit TTaggedInfo(std::string tag) : Tag(std::move(tag)) {}
    std::string Tag;
};

const std::string kBoundaryAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

} // namespace

TEST(MessageEncoderList, FindsByNameIgnoringCaseAndKeepsRegistrationOrder)
{
    TKvMessageEncoderList list;
    for (const char* name : {"UUE", "XXE", "MIME", "QP"})
        list.Add(name, std::make_unique<TTaggedInfo>(name));
    list.Add("mime", std::make_unique<TTaggedInfo>("second mime"));

    EXPECT_EQ(list.NameList(), (std::vector<std::string>{"UUE", "XXE", "MIME", "QP", "mime"}));
    for (const char* name : {"mime", "Mime", "MIME"}) {
        auto* entry = dynamic_cast<TTaggedInfo*>(list.Find(name));
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->Tag, "MIME") << "the first registration wins";
    }
    EXPECT_EQ(list.Find("base64"), nullptr);
    EXPECT_THROW(list.Names(5), EKvListError);
}

TEST(MessageEncoderList, UnknownNamesRaiseWithTheName)
{
    KvEngineStartup();
    try {
        TKvMessageEncoderList::FindByName("base64");
        FAIL() << "no error";
    } catch (const EKvException& e) {
        EXPECT_EQ(e.Message(), "Message encoder not found: base64");
    }
}

TEST(EngineStartup, IsIdempotentAndRegistersOnlyTheKnownNamesInOrder)
{
    KvEngineStartup();
    KvEngineStartup();
    // The registry fills as the encoders land; whatever is registered must keep this order, once.
    const std::vector<std::string> order{"UUE", "XXE", "MIME", "QP"};
    std::vector<std::string> names;
    if (TKvMessageEncoderList* registry = MessageEncoderList())
        names = registry->NameList();
    size_t next = 0;
    for (const auto& name : names) {
        auto it = std::find(order.begin() + long(next), order.end(), name);
        ASSERT_NE(it, order.end()) << name << " is out of order or unknown";
        next = size_t(it - order.begin()) + 1;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        EXPECT_NE(TKvMessageEncoderList::FindByName(lower), nullptr);
    }
    const std::string& temp = ProcessTempDirectory();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '/');
}

TEST(MessageEncoder, NewEncodersCarryTheDefaultPermissionAndNoFileName)
{
    auto free = NewComponent<TCopyEncoder>();
    EXPECT_EQ(free->PermissionCode(), 660);
    EXPECT_EQ(free->Filename(), "");

    TComponent owner;
    TCopyEncoder* owned = NewOwnedComponent<TCopyEncoder>(owner);
    EXPECT_EQ(owned->PermissionCode(), 660);
    EXPECT_EQ(owned->Owner(), &owner);

    TKvMessageEncoderInfo info(MessageEncoderClassOf<TCopyEncoder>());
    std::unique_ptr<TKvMessageEncoder> made = info.CreateEncoder();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->PermissionCode(), 660);
    TStringStream src("payload"), dst;
    src.SetPosition(3);
    made->EncodePart(src, dst);
    EXPECT_EQ(dst.DataString(), "load");

    EXPECT_EQ(TKvMessageEncoderInfo().CreateEncoder(), nullptr);
}

TEST(MIMEBoundary, RandomCharacterFollowsTheHalfWeightEnds)
{
    // Every n from 1 to 62 at the middle of its interval, and both outer edges.
    EXPECT_EQ(BoundaryCharFromRandom(0.0), '0');
    for (int n = 2; n <= 61; ++n)
        EXPECT_EQ(BoundaryCharFromRandom((n - 1) / 61.0), kBoundaryAlphabet[size_t(n - 1)]) << n;
    EXPECT_EQ(BoundaryCharFromRandom(0.4999 / 61), '0');
    EXPECT_EQ(BoundaryCharFromRandom(0.5001 / 61), '1');
    EXPECT_EQ(BoundaryCharFromRandom(60.4999 / 61), 'y');
    EXPECT_EQ(BoundaryCharFromRandom(60.5001 / 61), 'z');
    EXPECT_EQ(BoundaryCharFromRandom(0.9999999999), 'z');

    // Drawn for real, "0" and "z" come half as often as the rest; an even spread over 62 would not.
    std::map<char, int> counts;
    const int draws = 61 * 10000;
    for (int i = 0; i < draws; ++i)
        ++counts[RandomBoundaryChar()];
    ASSERT_EQ(counts.size(), 62u);
    for (auto [c, count] : counts) {
        ASSERT_NE(kBoundaryAlphabet.find(c), std::string::npos) << int(c);
        double expected = (c == '0' || c == 'z') ? 5000 : 10000;
        EXPECT_NEAR(count, expected, expected * 0.1) << c;
    }
}

TEST(MIMEBoundary, SharedBoundaryIsMadeOnceWithOneEqualsUnderscorePair)
{
    KvEngineStartup();
    const std::string first = BoundaryGenerator().SharedBoundary();
    EXPECT_EQ(BoundaryGenerator().SharedBoundary(), first);
    EXPECT_EQ(&BoundaryGenerator(), &BoundaryGenerator());

    auto check = [](const std::string& b) -> size_t {
        EXPECT_EQ(b.size(), 34u) << b;
        size_t eq = b.find('=');
        if (b.size() != 34 || eq == std::string::npos || eq + 1 >= b.size()) {
            ADD_FAILURE() << "no \"=_\" pair in " << b;
            return std::string::npos;
        }
        EXPECT_EQ(b.find('=', eq + 1), std::string::npos) << b;
        EXPECT_EQ(b[eq + 1], '_') << b;
        for (size_t i = 0; i < b.size(); ++i)
            if (i != eq && i != eq + 1) {
                EXPECT_NE(kBoundaryAlphabet.find(b[i]), std::string::npos) << b;
            }
        return eq;
    };
    check(first);

    // The pair may stand anywhere from the first to the last two characters.
    std::set<size_t> pairPositions;
    TKvMIMEBoundaryStrings local;
    EXPECT_EQ(local.BoundaryText(), "");
    for (int i = 0; i < 3000; ++i) {
        local.MakeBoundary();
        pairPositions.insert(check(local.BoundaryText()));
    }
    EXPECT_EQ(pairPositions.size(), 33u);
    EXPECT_EQ(*pairPositions.begin(), 0u);
    EXPECT_EQ(*pairPositions.rbegin(), 32u);
    EXPECT_EQ(BoundaryGenerator().SharedBoundary(), first);
}

TEST(MIMEBoundary, NestedBoundariesPutTheirOrdinalBeforeThePair)
{
    const std::vector<std::tuple<std::string, int, std::string>> rows = {
        {"Kq3Vb7Tz=_9mRw2XcL5hPd8sNf0YgJ4aEu", 1, "Kq3Vb7Tz1=_9mRw2XcL5hPd8sNf0YgJ4aEu"},
        {"Kq3Vb7Tz=_9mRw2XcL5hPd8sNf0YgJ4aEu", 12, "Kq3Vb7Tz12=_9mRw2XcL5hPd8sNf0YgJ4aEu"},
        {"=_9mRw2XcL5hPd8sNf0YgJ4aEuKq3Vb7Tz", 3, "3=_9mRw2XcL5hPd8sNf0YgJ4aEuKq3Vb7Tz"},
        {"Kq3Vb7Tz9mRw2XcL5hPd8sNf0YgJ4aEu=_", 2, "Kq3Vb7Tz9mRw2XcL5hPd8sNf0YgJ4aEu2=_"},
        // Boundaries a caller put in place: before the first character that is no digit.
        {"12ab", 5, "125ab"},
        {"123", 1, "=_1_123"},
        {"", 4, "=_4_"},
    };
    for (const auto& [top, ordinal, nested] : rows)
        EXPECT_EQ(NestedBoundary(top, ordinal), nested) << top << " " << ordinal;
}

TEST(MIMEBoundary, NoBoundaryOfALetterBeginsWithAnother)
{
    // RFC 2046 section 5.1.1: a reader finds a delimiter by the beginning of a line, so neither of
    // two boundaries of one letter may begin with the other, compared without regard to case as
    // some readers do. Every pair position, ordinals far past any real letter's nesting, and each
    // stays within the 70 characters of a boundary.
    TKvMIMEBoundaryStrings local;
    std::set<size_t> pairPositions;
    for (int round = 0; round < 400; ++round) {
        local.MakeBoundary();
        const std::string& top = local.BoundaryText();
        pairPositions.insert(top.find("=_"));
        std::vector<std::string> all = {top};
        for (int k = 1; k <= 120; ++k)
            all.push_back(NestedBoundary(top, k));
        std::vector<std::string> lower = all;
        for (std::string& b : lower)
            std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        for (size_t a = 0; a < all.size(); ++a) {
            ASSERT_LE(all[a].size(), 70u);
            ASSERT_EQ(all[a].find("=_"), a == 0 ? top.find("=_") : top.find("=_") + std::to_string(a).size());
            for (size_t b = 0; b < all.size(); ++b) {
                if (a != b) {
                    ASSERT_FALSE(lower[b].starts_with(lower[a])) << all[b] << " begins with " << all[a];
                }
            }
        }
    }
    EXPECT_GT(pairPositions.size(), 20u);
}

TEST(TransferEncodings, NamesCompareWithoutBlanksCommentsAndCase)
{
    // RFC 2045 sections 5.1 and 6.1: a token, which blanks and comments may surround.
    const std::vector<std::pair<std::string, TKvTransferKind>> rows = {
        {"base64", TKvTransferKind::Base64},
        {"base64 ", TKvTransferKind::Base64},
        {" BASE64\t", TKvTransferKind::Base64},
        {"Base64 (from a scanner)", TKvTransferKind::Base64},
        {"(x) quoted-printable", TKvTransferKind::QuotedPrintable},
        {"quoted-printable (a (nested) comment \\) here)", TKvTransferKind::QuotedPrintable},
        {"binary ", TKvTransferKind::Binary},
        {"8bit", TKvTransferKind::Copied},
        {"base 64", TKvTransferKind::Copied},
        {"x-unknown", TKvTransferKind::Copied},
        {"", TKvTransferKind::Copied},
        {"(only a comment)", TKvTransferKind::Copied},
    };
    for (const auto& [name, kind] : rows)
        EXPECT_EQ(int(KvTransferEncodingOf(name).kind), int(kind)) << "'" << name << "'";
}
