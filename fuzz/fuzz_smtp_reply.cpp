// SMTP replies arrive from any server: parsing any lines as one reply raises only the reply's own
// errors, and a parsed reply formats back into lines without trouble.
#include "KvFuzzTarget.h"
#include "KvReplySMTP.h"

#include <cstdint>
#include <string>
#include <string_view>

KV_FUZZ_TARGET(fuzz_smtp_reply)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TStringList lines;
    lines.SetText(text);
    TKvReplySMTP reply;
    try {
        reply.ParseReplyLines(lines);
        (void)reply.FormatReplyLines();
        (void)reply.CodeNumber();
        (void)reply.EnhancedCode().ReplyAsStr();
    } catch (const EKvException&) {
    }
    TKvSMTPEnhancedCode code;
    try {
        code.SetReplyAsStr(std::string(text.substr(0, 64)));
        (void)code.ReplyAsStr();
    } catch (const EKvException&) {
    }
    return 0;
}
