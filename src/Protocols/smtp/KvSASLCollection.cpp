#include "smtp/KvSASLCollection.h"

#include "KvSysUtils.h"
#include "KvTCPConnection.h"
#include "coders/KvCoderMIME.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

void TKvSASLListEntry::Assign(const TPersistent* source)
{
    if (auto* other = dynamic_cast<const TKvSASLListEntry*>(source)) {
        SetSASL(other->SASL());
        return;
    }
    TCollectionItem::Assign(source);
}

void TKvSASLListEntry::SetSASL(TKvSASL* sasl)
{
    sasl_ = sasl;
    if (!sasl || !Collection())
        return;
    if (auto* owner = dynamic_cast<TComponent*>(Collection()->Owner()))
        owner->FreeNotification(sasl);
}

std::string TKvSASLListEntry::GetDisplayName() const
{
    return sasl_ ? sasl_->MechanismName() : ClassName();
}

namespace {

bool IsNameSeparator(char c)
{
    return c == ' ' || c == '=';
}

// The names of one capability line after its capability word, split at blanks and "=".
template <typename Each> void ForEachName(std::string_view part, Each each)
{
    std::size_t pos = 0;
    while (pos < part.size()) {
        std::size_t end = pos;
        while (end < part.size() && !IsNameSeparator(part[end]))
            ++end;
        if (end > pos)
            each(part.substr(pos, end - pos));
        pos = end + 1;
    }
}

// A name as the list compares its lines: case ignored, in the program's code page. The keys are
// views into the capability lines, which outlive the set.
// The hash reads Latin letters without their case and passes over every other letter: names
// that the comparison takes for one always hash alike, and no name is copied to be hashed.
struct NameHash {
    std::size_t operator()(std::string_view name) const
    {
        std::uint64_t h = 14695981039346656037ull ^ name.size();
        for (const char c : name) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0x80)
                continue;
            h = (h ^ ((b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b)) * 1099511628211ull;
        }
        return std::size_t(h);
    }
};
struct NameEqual {
    bool operator()(std::string_view a, std::string_view b) const { return kv::AnsiSameText(a, b); }
};

} // namespace

std::unique_ptr<TStringList> TKvSASLEntries::ParseServerMechanisms(const TStringList* capabilities,
                                                                   const std::string& capabilityName)
{
    if (!capabilities)
        return nullptr;
    auto names = std::make_unique<TStringList>();
    // The names kept so far: a server's list of any length costs the same per name.
    std::unordered_set<std::string_view, NameHash, NameEqual> seen;
    const std::size_t n = capabilityName.size();
    for (const std::string& line : *capabilities) {
        if (line.size() < n + 1 || !kv::StartsText(capabilityName, line) || !IsNameSeparator(line[n]))
            continue;
        const std::string_view part = std::string_view(line).substr(n);
        std::size_t count = 0;
        ForEachName(part, [&count](std::string_view) { ++count; });
        seen.reserve(seen.size() + count);
        ForEachName(part, [&](std::string_view name) {
            if (seen.insert(name).second)
                names->Add(kv::UpperCase(name));
        });
    }
    return names;
}

bool TKvSASLEntries::IsNeitherCode(const std::string& code, const TKvSASLCodes& successCodes,
                                   const TKvSASLCodes& continueCodes)
{
    auto in = [&code](const TKvSASLCodes& set) { return std::find(set.begin(), set.end(), code) != set.end(); };
    return !in(successCodes) && !in(continueCodes);
}

namespace {

bool IsCodeIn(const std::string& code, const TKvSASLCodes& set)
{
    return std::find(set.begin(), set.end(), code) != set.end();
}

// The challenge the server sent in its continue reply.
std::string ChallengeOf(const TKvTCPConnection& connection, TKvDecoder& decoder)
{
    return decoder.DecodeText(kv::TrimRight(connection.LastReply()->Text().Text()));
}

} // namespace

bool TKvSASLEntries::TryMechanism(const std::string& command, TKvSASL& mechanism, TKvEncoder& encoder,
                                  TKvDecoder& decoder, const TKvSASLCodes& successCodes,
                                  const TKvSASLCodes& continueCodes, TKvTCPConnection& connection)
{
    connection.SendCommand(command + " " + mechanism.MechanismName(), int16_t(-1));
    std::string code = connection.LastReply()->Code();
    if (IsNeitherCode(code, successCodes, continueCodes))
        return false;
    // Accepted without a challenge: the exchange never began, so there is nothing to finish.
    if (IsCodeIn(code, successCodes))
        return true;

    // The responses carry the credentials: they stay out of the session trace.
    connection.RequireIOHandler();
    KvTraceHiddenSends hidden(*connection.IOHandler());
    std::string response = mechanism.StartExchange(ChallengeOf(connection, decoder));
    const auto sendSecret = [&] {
        // A server may repeat a response in its reply, as sent or decoded.
        const std::string encoded = encoder.EncodeText(response);
        connection.IOHandler()->AddTraceSecret(response);
        connection.IOHandler()->AddTraceSecret(encoded);
        connection.SendCommand(encoded, int16_t(-1));
    };
    sendSecret();
    for (;;) {
        code = connection.LastReply()->Code();
        if (IsNeitherCode(code, successCodes, continueCodes)) {
            mechanism.FinishExchange();
            return false;
        }
        if (!IsCodeIn(code, continueCodes))
            break;
        response = mechanism.ContinueExchange(ChallengeOf(connection, decoder));
        sendSecret();
    }
    mechanism.FinishExchange();
    return true;
}

bool TKvSASLEntries::LoginWithMechanisms(const std::string& command, const TKvSASLCodes& successCodes,
                                         const TKvSASLCodes& continueCodes, TKvTCPConnection& connection,
                                         const TStringList* capabilities, const std::string& capabilityName) const
{
    std::unique_ptr<TStringList> offered = ParseServerMechanisms(capabilities, capabilityName);
    std::vector<TKvSASL*> candidates;
    for (int i = Count() - 1; i >= 0; --i) {
        TKvSASL* sasl = GetItem(i)->SASL();
        if (!sasl)
            continue;
        if (offered && !sasl->IsOfferedIn(offered.get()))
            continue;
        if (std::find(candidates.begin(), candidates.end(), sasl) == candidates.end())
            candidates.push_back(sasl);
    }
    if (candidates.empty())
        return false;

    auto encoder = NewComponent<TKvEncoderMIME>();
    auto decoder = NewComponent<TKvDecoderMIME>();
    for (TKvSASL* sasl : candidates) {
        if (TryMechanism(command, *sasl, *encoder, *decoder, successCodes, continueCodes, connection))
            return true;
        // A server that ended the session (421, or a reply that timed out) is not asked again.
        if (connection.FarewellForgone())
            return false;
    }
    return false;
}

void TKvSASLEntries::RemoveByComponent(const TComponent* component)
{
    for (int i = Count() - 1; i >= 0; --i)
        if (GetItem(i)->SASL() == component)
            Delete(i);
}
