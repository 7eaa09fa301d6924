#include "message/KvMessageCoder.h"

#include "KvSysUtils.h"
#include "coders/KvCoderBinHex4.h"
#include "coders/KvCoderMIME.h"
#include "coders/KvCoderQuotedPrintable.h"
#include "message/KvMessageCoderBinHex4.h"
#include "message/KvMessageCoderIdentity.h"
#include "message/KvMessageCoderMIME.h"
#include "message/KvMessageCoderQuotedPrintable.h"
#include "message/KvMessageCoderUUE.h"
#include "message/KvMessageCoderXXE.h"

namespace {

// Constant-initialised, so no start-up order between units can see it half made; filled by the
// engine's start-up call and freed, with its entries, at process end.
std::unique_ptr<TKvMessageEncoderList> gMessageEncoders;

} // namespace

void TKvMessageEncoder::InitializeComponent()
{
    TKvComponent::InitializeComponent();
    permissionCode_ = 660;
}

std::unique_ptr<TKvMessageEncoder> TKvMessageEncoderInfo::CreateEncoder() const
{
    return encoderClass_ ? encoderClass_() : nullptr;
}

std::optional<int64_t> TKvMessageEncoder::EncodedLength(int64_t) const
{
    return std::nullopt;
}

void TKvMessageEncoderInfo::PrepareHeaders(TKvMessage&) {}

void TKvMessageEncoderList::Add(std::string name, std::unique_ptr<TKvMessageEncoderInfo> entry)
{
    coders_.emplace_back(std::move(name), std::move(entry));
}

const std::string& TKvMessageEncoderList::Names(int index) const
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
    return coders_[size_t(index)].first;
}

TKvMessageEncoderInfo* TKvMessageEncoderList::Entries(int index) const
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
    return coders_[size_t(index)].second.get();
}

std::vector<std::string> TKvMessageEncoderList::NameList() const
{
    std::vector<std::string> names;
    names.reserve(coders_.size());
    for (const auto& c : coders_)
        names.push_back(c.first);
    return names;
}

TKvMessageEncoderInfo* TKvMessageEncoderList::Find(std::string_view name) const
{
    for (const auto& c : coders_)
        if (kv::SameText(c.first, name))
            return c.second.get();
    return nullptr;
}

TKvMessageEncoderInfo* TKvMessageEncoderList::FindByName(std::string_view name)
{
    TKvMessageEncoderInfo* entry = gMessageEncoders ? gMessageEncoders->Find(name) : nullptr;
    if (!entry)
        throw EKvException(kv::Format("Message encoder not found: %s", name));
    return entry;
}

void RegisterMessageEncoder(std::string name, std::unique_ptr<TKvMessageEncoderInfo> entry)
{
    if (!gMessageEncoders)
        gMessageEncoders = std::make_unique<TKvMessageEncoderList>();
    gMessageEncoders->Add(std::move(name), std::move(entry));
}

TKvMessageEncoderList* MessageEncoderList()
{
    return gMessageEncoders.get();
}

namespace {

template <class T> std::unique_ptr<TKvMessageEncoder> NewEncoderOf()
{
    return std::unique_ptr<TKvMessageEncoder>(NewComponent<T>());
}

template <class T> std::unique_ptr<TKvDecoder> NewDecoderOf()
{
    return std::unique_ptr<TKvDecoder>(NewComponent<T>());
}

// Received Base64 is read as RFC 2045 section 6.8 asks: noise in the text costs no byte and adds
// none, an incomplete group waits for the next line, and the data ends at the first "=".
std::unique_ptr<TKvDecoder> NewReceivedBase64Decoder()
{
    auto base64 = std::unique_ptr<TKvDecoderMIME>(NewComponent<TKvDecoderMIME>());
    base64->IgnoreNoise = true;
    return base64;
}

constexpr std::string_view kOctets = "application/octet-stream";
constexpr std::string_view kText = "text/plain";
constexpr std::string_view kBinHex = "application/mac-binhex40";

constexpr TKvTransferEncoding kCopied{
    "", TKvTransferKind::Copied, false, false, kText, false, NewEncoderOf<TKvMessageEncoderIdentity>, nullptr};

template <class T> std::unique_ptr<TKvMessageEncoderInfo> NewEncoderInfoOf()
{
    return std::make_unique<T>();
}

// The order of the entries with a registry name is the registry's: what it lists and what a
// message selects by default.
constexpr TKvTransferEncoding kTransferEncodings[] = {
    {"7bit", TKvTransferKind::Copied, true, false, kText, false, NewEncoderOf<TKvMessageEncoderIdentity>, nullptr},
    {"8bit", TKvTransferKind::Copied, true, false, kText, false, NewEncoderOf<TKvMessageEncoderIdentity>, nullptr},
    {"binary", TKvTransferKind::Binary, true, false, kText, false, NewEncoderOf<TKvMessageEncoderIdentity>, nullptr},
    {"UUE", TKvTransferKind::UUE, false, true, kText, false, NewEncoderOf<TKvMessageEncoderUUE>, nullptr, "UUE",
     NewEncoderInfoOf<TKvMessageEncoderInfoUUE>},
    {"XXE", TKvTransferKind::XXE, false, true, kText, false, NewEncoderOf<TKvMessageEncoderXXE>, nullptr, "XXE",
     NewEncoderInfoOf<TKvMessageEncoderInfoXXE>},
    {"base64", TKvTransferKind::Base64, true, false, kOctets, false, NewEncoderOf<TKvMessageEncoderMIME>,
     NewReceivedBase64Decoder, "MIME", NewEncoderInfoOf<TKvMessageEncoderInfoMIME>},
    {"quoted-printable", TKvTransferKind::QuotedPrintable, true, false, kText, false,
     NewEncoderOf<TKvMessageEncoderQuotedPrintable>, NewDecoderOf<TKvDecoderQuotedPrintable>, "QP",
     NewEncoderInfoOf<TKvMessageEncoderInfoQuotedPrintable>},
    {"binhex40", TKvTransferKind::BinHex40, true, false, kBinHex, true, NewEncoderOf<TKvMessageEncoderBinHex4>,
     NewDecoderOf<TKvDecoderBinHex4>},
};

} // namespace

std::string_view KvTransferEncodingToken(std::string_view value, std::string& scratch)
{
    // RFC 2045 section 6.1: the value is a token, which blanks and comments (RFC 822 section 3.4.3,
    // nested, with quoted pairs) may surround.
    if (value.find('(') != std::string_view::npos) {
        scratch.clear();
        int depth = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (depth > 0 && c == '\\') {
                ++i;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && depth > 0) {
                --depth;
            } else if (depth == 0) {
                scratch.push_back(c);
            }
        }
        value = scratch;
    }
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 32)
        value.remove_prefix(1);
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 32)
        value.remove_suffix(1);
    return value;
}

std::span<const TKvTransferEncoding> KvTransferEncodings()
{
    return kTransferEncodings;
}

const TKvTransferEncoding& KvTransferEncodingOf(std::string_view name)
{
    std::string scratch;
    const std::string_view token = KvTransferEncodingToken(name, scratch);
    for (const auto& entry : kTransferEncodings)
        if (kv::SameText(entry.name, token))
            return entry;
    return kCopied;
}
