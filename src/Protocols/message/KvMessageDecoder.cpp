#include "message/KvMessageDecoder.h"

#include "KvExceptions.h"
#include "KvIOHandler.h"
#include "message/KvMessage.h"

// ---- TKvMessageDecoder --------------------------------------------------------------------------

TKvMessageDecoder::~TKvMessageDecoder() = default;

void TKvMessageDecoder::SetSource(std::unique_ptr<TStream> source)
{
    ownLines_.reset();
    lines_ = nullptr;
    source_ = source.get();
    ownedSource_ = std::move(source);
}

void TKvMessageDecoder::SetSource(TStream* source)
{
    ownLines_.reset();
    lines_ = nullptr;
    ownedSource_.reset();
    source_ = source;
}

void TKvMessageDecoder::SetLineSource(TKvLineSource* lines)
{
    ownLines_.reset();
    ownedSource_.reset();
    source_ = nullptr;
    lines_ = lines;
}

std::string TKvMessageDecoder::PartContentType() const
{
    std::string value = partHeaders_->Values("Content-Type");
    return value.empty() ? defaultContentType_ : value;
}

TKvMessage* TKvMessageDecoder::OwnerMessage() const
{
    return dynamic_cast<TKvMessage*>(Owner());
}

TKvLineSource& TKvMessageDecoder::Lines()
{
    if (lines_)
        return *lines_;
    if (!ownLines_) {
        if (!source_)
            throw EKvAssertionFailed("Message decoder has no source");
        // A stream over a connection must not read ahead of the handler: its lines come from the
        // handler's own buffer, where the reader goes on after this part.
        if (auto* tcp = dynamic_cast<TKvTCPStream*>(source_)) {
            if (!tcp->IOHandler())
                throw EKvAssertionFailed("Message decoder has no source");
            ownLines_ = std::make_unique<TKvLineSource>(*tcp->IOHandler());
        } else {
            ownLines_ = std::make_unique<TKvLineSource>(*source_);
        }
    }
    return *ownLines_;
}

std::string TKvMessageDecoder::ReadSourceLine(std::string_view terminator)
{
    return std::string(Lines().RawLine(terminator == "\r\n" ? TKvLineEnd::CrLf : TKvLineEnd::Lf));
}

// ---- Registry -----------------------------------------------------------------------------------

TKvMessageDecoderList::~TKvMessageDecoderList() = default;

void TKvMessageDecoderList::Add(std::string_view name, std::unique_ptr<TKvMessageDecoderInfo> info)
{
    entries_.Add(std::string(name));
    infos_.push_back(std::move(info));
}

std::unique_ptr<TKvMessageDecoder> TKvMessageDecoderList::FindDecoder(TComponent* owner, const std::string& line) const
{
    for (const auto& info : infos_) {
        if (auto decoder = info->RecognizeStart(owner, line))
            return decoder;
    }
    return nullptr;
}

namespace {
std::unique_ptr<TKvMessageDecoderList>& RegistryHolder()
{
    static std::unique_ptr<TKvMessageDecoderList> registry;
    return registry;
}
} // namespace

void RegisterMessageDecoder(std::string_view name, std::unique_ptr<TKvMessageDecoderInfo> info)
{
    auto& registry = RegistryHolder();
    if (!registry)
        registry = std::make_unique<TKvMessageDecoderList>();
    registry->Add(name, std::move(info));
}

TKvMessageDecoderList& MessageDecoderList()
{
    auto& registry = RegistryHolder();
    if (!registry)
        registry = std::make_unique<TKvMessageDecoderList>();
    return *registry;
}
