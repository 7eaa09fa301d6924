// What every part encoder stands on: the part-encoder base, the entries that stand for an encoder
// name, the process-wide registry of those names ("UUE", "XXE", "MIME", "QP"), and the one table
// of transfer encodings that says, for each name, how a part's data travels under it.
#pragma once

#include "KvComponent.h"
#include "KvStreams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TKvDecoder;
class TKvMessage;

// Turns the bytes of one part into transfer-encoded text. One encoder serves one part and is freed
// when the part is written.
class TKvMessageEncoder : public TKvComponent {
public:
    KV_CLASS_NAME(TKvMessageEncoder)
    using TKvComponent::TKvComponent;

    // The file name and permission number of the "begin" line of the UUE and XXE forms.
    const std::string& Filename() const { return filename_; }
    void SetFilename(std::string filename) { filename_ = std::move(filename); }
    int PermissionCode() const { return permissionCode_; }
    void SetPermissionCode(int code) { permissionCode_ = code; }

    // Writes the encoded text of the source's bytes, from its position, to the destination at its
    // position.
    virtual void EncodePart(TStream& source, TStream& destination) = 0;
    // The length of the text EncodePart writes for a whole source of 'size' bytes, where the
    // encoding's layout tells it without the data; that text then ends with a line break. None
    // where only the data tells it.
    virtual std::optional<int64_t> EncodedLength(int64_t size) const;

    // Where the data stands, for the encodings whose text depends on it (the writer sets both).
    // Binary: the data is an attachment's bytes, which must come back exactly, rather than the
    // lines of a text, whose line breaks are the text's own.
    bool Binary = false;
    // EndsLetter: nothing but the end of the letter follows the data (the one part of a
    // single-part letter), so the text must end its own last line. Otherwise a boundary line
    // follows, and the line break in front of it belongs to that line (RFC 2046 section 5.1.1).
    bool EndsLetter = true;

protected:
    void InitializeComponent() override;

private:
    std::string filename_;
    int permissionCode_ = 0;
};

// Makes a new, initialised part encoder of one class.
using TKvMessageEncoderClass = std::function<std::unique_ptr<TKvMessageEncoder>()>;

template <class T> TKvMessageEncoderClass MessageEncoderClassOf()
{
    return [] { return std::unique_ptr<TKvMessageEncoder>(NewComponent<T>()); };
}

// The registry entry of one encoder name.
class TKvMessageEncoderInfo : public TObject {
public:
    KV_CLASS_NAME(TKvMessageEncoderInfo)
    TKvMessageEncoderInfo() = default;
    explicit TKvMessageEncoderInfo(TKvMessageEncoderClass encoderClass) : encoderClass_(std::move(encoderClass)) {}

    const TKvMessageEncoderClass& EncoderClass() const { return encoderClass_; }
    // A new encoder of the entry's class; nullptr when the entry names none.
    std::unique_ptr<TKvMessageEncoder> CreateEncoder() const;

    // Called by header generation on the entry that the message's attachment encoding selects,
    // after the message's own default content type is set. The base leaves the headers alone.
    virtual void PrepareHeaders(TKvMessage& message);

protected:
    TKvMessageEncoderClass encoderClass_;
};

// Encoder names with their entries, in registration order; names compare without regard to case.
class TKvMessageEncoderList : public TObject {
public:
    KV_CLASS_NAME(TKvMessageEncoderList)

    void Add(std::string name, std::unique_ptr<TKvMessageEncoderInfo> entry);
    int Count() const { return int(coders_.size()); }
    const std::string& Names(int index) const;
    TKvMessageEncoderInfo* Entries(int index) const;
    std::vector<std::string> NameList() const;
    // The first entry of that name; nullptr when there is none.
    TKvMessageEncoderInfo* Find(std::string_view name) const;

    // The entry registered process-wide under the name. Raises EKvException
    // "Message encoder not found: <name>" when there is none.
    static TKvMessageEncoderInfo* FindByName(std::string_view name);

private:
    std::vector<std::pair<std::string, std::unique_ptr<TKvMessageEncoderInfo>>> coders_;
};

// Appends a name to the process-wide registry, creating it on first use; the registry owns the entry.
void RegisterMessageEncoder(std::string name, std::unique_ptr<TKvMessageEncoderInfo> entry);
// The process-wide registry; nullptr until the first registration.
TKvMessageEncoderList* MessageEncoderList();

// How a part's data travels under each transfer-encoding name: the one place that maps a name to
// its coders and to what the writer, the reader and the part decoders need to know of it.
enum class TKvTransferKind : uint8_t {
    Copied,          // "7bit", "8bit", an empty or unknown name: the data's own lines
    Binary,          // "binary": the data's own lines, which end only at CR LF
    Base64,          // "base64"
    QuotedPrintable, // "quoted-printable"
    BinHex40,        // "binhex40"
    UUE,             // "UUE": uuencoded lines, in a plain-text letter only
    XXE,             // "XXE": xxencoded lines, in a plain-text letter only
};

struct TKvTransferEncoding {
    // The name as written in a Content-Transfer-Encoding field ("" for the copied default).
    std::string_view name;
    TKvTransferKind kind;
    // A name a MIME letter may carry; any other (an unknown one too) is sent as "base64".
    bool mime;
    // A name a plain-text letter's attachment may carry (uuencode and xxencode).
    bool plainText;
    // The content type of an attachment that names none.
    std::string_view attachmentType;
    // The data is a file of its own format whose content type says all (RFC 1741): the part gets
    // that type whatever it had and no transfer-encoding or disposition lines.
    bool typeOnly;
    // Makes the part encoder, and the decoder the reader feeds a received part's body lines to;
    // nullptr where the reader copies the lines.
    std::unique_ptr<TKvMessageEncoder> (*newEncoder)();
    std::unique_ptr<TKvDecoder> (*newDecoder)();
    // The name under which the encoding's part encoder is registered process-wide ("MIME" for
    // Base64, "QP", "UUE", "XXE"; what a message's AttachmentEncoding names), with the entry
    // made for it; empty and nullptr where the encoding has no entry.
    std::string_view encoderName = {};
    std::unique_ptr<TKvMessageEncoderInfo> (*newEncoderInfo)() = nullptr;

    // Base64 and quoted-printable: the body is the coder's text, never the data's own lines.
    bool IsEncodedText() const { return kind == TKvTransferKind::Base64 || kind == TKvTransferKind::QuotedPrintable; }
    // Taken as the data's own lines (copied or binary).
    bool IsCopied() const { return kind == TKvTransferKind::Copied || kind == TKvTransferKind::Binary; }
};

// Every entry, those with a registry name in the order they are registered.
std::span<const TKvTransferEncoding> KvTransferEncodings();
// The entry of a name, compared without regard to case and without the blanks and comments
// around it ("Base64 (sent by x) "); the copied entry for an empty or unknown name.
const TKvTransferEncoding& KvTransferEncodingOf(std::string_view name);
// The token of a Content-Transfer-Encoding value: without comments and surrounding blanks (a view
// into value, or into scratch when comments had to be taken out).
std::string_view KvTransferEncodingToken(std::string_view value, std::string& scratch);
