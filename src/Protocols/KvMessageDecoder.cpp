/*
 * Holds a message decoder's source stream, either owned or borrowed, and reads lines from it. A
 * TCP stream is read through its IO handler with the handler's line limit, and any other stream is
 * read byte by byte. A global list of decoder infos is asked, in registration order, whether a
 * line starts an encoded block.
 */
#include "KvMessageDecoder.h"

#include "KvExceptions.h"
#include "KvIOHandler.h"
#include "KvMessage.h"

// ---- TKvMessageDecoder --------------------------------------------------------------------------

TKvMessageDecoder::~TKvMessageDecoder() = default;

void TKvMessageDecoder::SetSource(std::unique_ptr<TStream> source)
{
    // The raw pointer is taken before the move, so source_ points at the stream that ownedSource_
    // now owns.
    source_ = source.get();
    ownedSource_ = std::move(source);
}

void TKvMessageDecoder::SetSource(TStream* source)
{
    // Taking a borrowed stream releases any stream owned earlier.
    ownedSource_.reset();
    source_ = source;
}

std::string TKvMessageDecoder::PartContentType() const
{
    std::string value = partHeaders_->Values("Content-Type");
    // A part without Content-Type gets the default content type.
    return value.empty() ? defaultContentType_ : value;
}

TKvMessage* TKvMessageDecoder::OwnerMessage() const
{
    return dynamic_cast<TKvMessage*>(Owner());
}

std::string TKvMessageDecoder::ReadSourceLine(std::string_view terminator)
{
    if (!source_)
        throw EKvAssertionFailed("Message decoder has no source");
    if (auto* tcp = dynamic_cast<TKvTCPStream*>(source_)) {
        TKvIOHandler* handler = tcp->IOHandler();
        if (!handler)
            throw EKvAssertionFailed("Message decoder has no source");
        // The handler hands an over-long line out in pieces; the pieces are put together again,
        // but never past the handler's own limit, which keeps one hostile line from growing
        // without bound.
        const size_t limit = handler->MaxLineLength() > 0 ? size_t(handler->MaxLineLength()) : 0;
        std::string line;
        bool split = true;
        while (split) {
            // Pieces are appended while the handler reports the line as split.
            line += handler->ReadLineSplit(split, terminator, KvTimeoutDefault, -1);
            if (split && limit > 0 && line.size() >= limit)
                throw EKvReadLnMaxLineLengthExceeded();
        }
        return line;
    }
    // Any other stream is read a byte at a time (it cannot be pushed back); CR, LF and CR LF all
    // end a line.
    std::string line;
    char c = 0;
    bool any = false;
    for (;;) {
        // At end of stream an empty read throws, while a partly read line is returned.
        if (source_->Read(&c, 1) != 1) {
            if (!any)
                throw EKvConnClosedGracefully();
            return line;
        }
        any = true;
        if (c == '\n')
            return line;
        if (c == '\r') {
            // After a CR, a byte other than LF is pushed back with Seek so that it starts the next
            // line.
            char next = 0;
            if (source_->Read(&next, 1) == 1 && next != '\n')
                source_->Seek(-1, soCurrent);
            return line;
        }
        // The limit counts only the characters kept, not the line break.
        if (line.size() >= size_t(KvMaxLineLengthDefault))
            throw EKvReadLnMaxLineLengthExceeded();
        line += c;
    }
}

// ---- Registry -----------------------------------------------------------------------------------

TKvMessageDecoderList::~TKvMessageDecoderList() = default;

void TKvMessageDecoderList::Add(std::string_view name, std::unique_ptr<TKvMessageDecoderInfo> info)
{
    // Names and infos are kept side by side in registration order, and a repeated name adds
    // another entry.
    entries_.Add(std::string(name));
    infos_.push_back(std::move(info));
}

std::unique_ptr<TKvMessageDecoder> TKvMessageDecoderList::FindDecoder(TComponent* owner, const std::string& line) const
{
    // The first info whose RecognizeStart returns a decoder wins, so registration order decides.
    for (const auto& info : infos_) {
        if (auto decoder = info->RecognizeStart(owner, line))
            return decoder;
    }
    return nullptr;
}

namespace {
std::unique_ptr<TKvMessageDecoderList>& RegistryHolder()
{
    // The list is created on first use by either function, so registration can come before any
    // lookup.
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
