// The MIME part decoder: reads a part's header block, then its body through the transfer decoder
// its "Content-Transfer-Encoding" names, watching for the boundary lines of the enclosing
// multipart and for the "." line that ends the whole message.
#pragma once

#include "message/KvMessageDecoder.h"

#include <string>
#include <string_view>

class TKvMessage;

// How many multipart levels the reader follows; a multipart part below the deepest is read as
// the text of that part.
inline constexpr int KvMaxMultipartDepth = 100;

class TKvMessageDecoderMIME : public TKvMessageDecoder {
public:
    KV_CLASS_NAME(TKvMessageDecoderMIME)
    // Construct through NewComponent / MakeMessageDecoderMIME so that InitializeComponent runs.
    explicit TKvMessageDecoderMIME(TComponent* owner = nullptr, std::string firstLine = {})
        : TKvMessageDecoder(owner), pendingLine_(std::move(firstLine))
    {
    }

    // A line the recogniser already read; DecodeBody uses it before reading.
    const std::string& PendingLine() const { return pendingLine_; }
    void SetPendingLine(std::string line) { pendingLine_ = std::move(line); }
    // The part is the owner message's own single body: its headers are the message's fields.
    bool IsMessageBody() const { return isMessageBody_; }
    void SetIsMessageBody(bool value) { isMessageBody_ = value; }
    // The boundary of the multipart that encloses the part; "" when there is none.
    const std::string& CurrentBoundary() const { return currentBoundary_; }
    void SetCurrentBoundary(std::string value) { currentBoundary_ = std::move(value); }

    void DecodeHeader() override;
    std::unique_ptr<TKvMessageDecoder> DecodeBody(TStream& destination, bool& messageEnd) override;

    // Sets DecodedKind and SuggestedFileName from the two header values.
    void PartKindOfHeaders(std::string_view contentType, std::string_view contentDisposition);
    // The same for the message's own single body, from its received Content-Type (parameters
    // and all) and Content-Disposition.
    void PartKindOfMessage(const TKvMessage& message);
    // The file name of the part, decoded and made safe (never a path); "" when none is given.
    static std::string PartFileName(std::string_view contentType, std::string_view dispositionParams);
    // "Name : value" -> "Name=value"; a line without a colon comes back unchanged.
    static std::string HeaderToNameValue(std::string_view line);
    // A received name made fit to be a file name: the text after the last slash or backslash,
    // without control characters and without : * ? " < > |; a name that is then "." or ".." is no
    // name (""). Letters of any script and blanks stay.
    static std::string SanitizeFileName(std::string_view text);

    // What a line is to one boundary: "--" + boundary (without regard to case) is a delimiter,
    // with "--" after it the closing delimiter; blanks and TABs may follow either.
    enum TKvBoundaryLine { blNone, blDelimiter, blClose };
    static TKvBoundaryLine BoundaryLineKind(std::string_view line, std::string_view boundary);
    // A line read outside any part against the owner's whole boundary stack: the closing line of
    // any level ends every multipart up to that level (they leave the stack) and returns true,
    // the line is consumed; a delimiter of an enclosing level ends the multiparts inside it (they
    // leave the stack, so the line then starts a part of that level) and returns false.
    static bool FollowBoundaryLine(TKvMessage& message, std::string_view line);

protected:
    void InitializeComponent() override;

private:
    // A boundary line of the enclosing multipart or of any multipart around it ends the body;
    // the levels it ends leave the owner's stack, and a delimiter makes the next part's decoder.
    bool EndsAtBoundaryLine(std::string_view line);

    std::string pendingLine_;
    bool isMessageBody_ = false;
    std::string currentBoundary_;
};

// A new MIME decoder for one part of the message (owner component), with an optional pending line.
std::unique_ptr<TKvMessageDecoderMIME> MakeMessageDecoderMIME(TComponent* owner, std::string firstLine = {});

class TKvMessageDecoderInfoMIME : public TKvMessageDecoderInfo {
public:
    KV_CLASS_NAME(TKvMessageDecoderInfoMIME)
    // The line "--" + the top boundary (any case) starts a part; with a Base64 or quoted-printable
    // message body the line is that body's first line.
    std::unique_ptr<TKvMessageDecoder> RecognizeStart(TComponent* owner, const std::string& line) override;
};
