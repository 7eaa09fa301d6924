// Part decoders of the message reader: the base class that reads one part of a received message
// from a line source, and the process-wide list of decoder kinds that picks one for a body line.
//
// A decoder is made for one part and freed by the reader after its body is read. Its owner
// component is the message being read; the decoder does not sit in the owner's component list
// (it is handed out as a unique_ptr), it only reads the message's fields and boundary stack.
#pragma once

#include "KvClasses.h"
#include "KvComponent.h"
#include "KvStreams.h"
#include "message/KvLineSource.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TKvMessage;

// What a part's headers say the part is.
enum TKvDecodedPartKind : uint8_t { dpkUnknown = 0, dpkText = 1, dpkAttachment = 2 };

class TKvMessageDecoder : public TKvComponent {
public:
    KV_CLASS_NAME(TKvMessageDecoder)
    using TKvComponent::TKvComponent;
    ~TKvMessageDecoder() override;

    // The file name the part's headers (or a uuencode begin line) propose; "" when none.
    const std::string& SuggestedFileName() const { return suggestedFileName_; }
    void SetSuggestedFileName(std::string name) { suggestedFileName_ = std::move(name); }

    // The part's header lines, each held as name "=" value; values are looked up by name without
    // regard to case, the first line of a name counts.
    TStringList& PartHeaders() { return *partHeaders_; }
    const TStringList& PartHeaders() const { return *partHeaders_; }
    // The same header block as it was received: one list line per physical line, continuation
    // lines as lines of their own, each as the sender wrote it (after dot-unstuffing). A part
    // written again carries these lines unchanged.
    TStringList& ReceivedHeaderLines() { return receivedHeaderLines_; }
    const TStringList& ReceivedHeaderLines() const { return receivedHeaderLines_; }

    // The content type that a part without a "Content-Type" header has (text/plain in us-ascii,
    // message/rfc822 inside a multipart/digest); "" when the part names its own or when no
    // headers were read.
    const std::string& DefaultContentType() const { return defaultContentType_; }
    void SetDefaultContentType(std::string value) { defaultContentType_ = std::move(value); }
    // The part's "Content-Type" value, or the default when it has none.
    std::string PartContentType() const;

    TKvDecodedPartKind DecodedKind() const { return decodedKind_; }
    void SetDecodedKind(TKvDecodedPartKind kind) { decodedKind_ = kind; }

    // Where the decoder reads its lines. The owning form frees the stream with the decoder
    // (OwnsSource true); the plain form only remembers it. A decoder reads a stream through a
    // line source of its own (over the handler when the stream is a TKvTCPStream).
    TStream* Source() const { return source_; }
    bool OwnsSource() const { return ownedSource_ != nullptr; }
    void SetSource(std::unique_ptr<TStream> source);
    void SetSource(TStream* source);
    // The reader's line source, shared by the decoders of one message (not owned); it takes the
    // place of Source.
    void SetLineSource(TKvLineSource* lines);

    // Reads the part's headers; sets PartHeaders, DecodedKind and SuggestedFileName. The base
    // reads nothing.
    virtual void DecodeHeader() {}
    // Reads and decodes the part's body into the destination. messageEnd tells that the line "."
    // ended the whole message inside the body. Returns the decoder of the part that follows, or
    // nullptr. Errors of the source and of the transfer decoders propagate.
    virtual std::unique_ptr<TKvMessageDecoder> DecodeBody(TStream& destination, bool& messageEnd) = 0;

    // The decoder of the following part once the body loop has found it, handed over at most
    // once. DecodeBody returns it; when DecodeBody fails after the boundary line was read (a
    // transfer decoder's last step), the caller takes it from here so the next part is not lost.
    std::unique_ptr<TKvMessageDecoder> TakeFoundNext() { return std::move(foundNext_); }

    // One line from the source, as it arrived. Over a connection (the reader's line source, or a
    // TKvTCPStream) the line ends at the terminator ("\n": a CR before it is dropped; "\r\n": the
    // pair is consumed); a line longer than the handler's maximum line length raises
    // EKvReadLnMaxLineLengthExceeded, so a hostile peer cannot make one line take unbounded
    // memory. Any other stream: a line ends at CR, LF or CR LF, and its end gives
    // EKvConnClosedGracefully, as a connection's end does, so that a body without its end line
    // still finishes. Raises EKvAssertionFailed without a source.
    std::string ReadSourceLine(std::string_view terminator);

protected:
    // The owner component when it is a message, else nullptr.
    TKvMessage* OwnerMessage() const;
    // The line source the decoder reads; EKvAssertionFailed when it has none.
    TKvLineSource& Lines();

    std::unique_ptr<TKvMessageDecoder> foundNext_;

private:
    std::string suggestedFileName_;
    std::unique_ptr<TStringList> partHeaders_ = std::make_unique<TStringList>();
    TStringList receivedHeaderLines_;
    std::string defaultContentType_;
    TKvDecodedPartKind decodedKind_ = dpkUnknown;
    TStream* source_ = nullptr;
    std::unique_ptr<TStream> ownedSource_;
    TKvLineSource* lines_ = nullptr;
    // Over Source; declared after it, so that it goes first.
    std::unique_ptr<TKvLineSource> ownLines_;
};

// One kind of part decoder in the registry.
class TKvMessageDecoderInfo : public TObject {
public:
    KV_CLASS_NAME(TKvMessageDecoderInfo)
    TKvMessageDecoderInfo() = default;
    // A new decoder (owner component: owner) when the line starts a part of this kind, else
    // nullptr.
    virtual std::unique_ptr<TKvMessageDecoder> RecognizeStart(TComponent* owner, const std::string& line) = 0;
};

// The registered decoder kinds, in registration order; owns the entries.
class TKvMessageDecoderList : public TObject {
public:
    KV_CLASS_NAME(TKvMessageDecoderList)
    TKvMessageDecoderList() = default;
    ~TKvMessageDecoderList() override;

    void Add(std::string_view name, std::unique_ptr<TKvMessageDecoderInfo> info);
    // The registered names, in order; EntryAt gives the entry of the same index (not owning).
    const TStringList& Entries() const { return entries_; }
    TKvMessageDecoderInfo* EntryAt(int index) const { return infos_.at(size_t(index)).get(); }
    // Asks each entry in order; the first decoder made wins; nullptr when none recognises the line.
    std::unique_ptr<TKvMessageDecoder> FindDecoder(TComponent* owner, const std::string& line) const;

private:
    TStringList entries_;
    std::vector<std::unique_ptr<TKvMessageDecoderInfo>> infos_;
};

// Creates the registry on the first call, then appends the entry, which the registry owns.
void RegisterMessageDecoder(std::string_view name, std::unique_ptr<TKvMessageDecoderInfo> info);
// The registry (empty before the first registration).
TKvMessageDecoderList& MessageDecoderList();
