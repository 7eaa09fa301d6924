// One MIME part and the parts after it, straight through the part decoder: the input's first line
// is the boundary of the enclosing multipart, the rest is what follows its delimiter line on the
// wire. Each part's header block, then its body, until no part follows. Any input may fail with
// the engine's errors; none may crash, leak or loop.
#include "KvFuzzTarget.h"
#include "KvStreams.h"
#include "message/KvMessage.h"
#include "message/KvMessageDecoderMIME.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

// A bound on the walk, far above the parts an input of fuzzing size holds.
constexpr int MaxParts = 1000;

} // namespace

KV_FUZZ_TARGET(fuzz_mime_part_decoder)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    std::string boundary = input.substr(0, lineEnd);
    if (!boundary.empty() && boundary.back() == '\r')
        boundary.pop_back();
    TStringStream source(lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1));

    auto message = NewComponent<TKvMessage>();
    message->MIMEBoundary().PushBoundary(boundary, -1);
    std::unique_ptr<TKvMessageDecoder> decoder = MakeMessageDecoderMIME(message.get());
    for (int part = 0; decoder && part < MaxParts; ++part) {
        decoder->SetSource(&source);
        std::unique_ptr<TKvMessageDecoder> next;
        try {
            decoder->DecodeHeader();
            TStringStream body;
            bool messageEnd = false;
            next = decoder->DecodeBody(body, messageEnd);
            if (messageEnd)
                break;
        } catch (const EKvException&) {
            // A part that fails still hands over the one it found after its boundary line.
            next = decoder->TakeFoundNext();
        }
        decoder = std::move(next);
    }
    return 0;
}
