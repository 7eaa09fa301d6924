#include "WebArchiveWriter.h"

#include <string_view>

#include "KvClasses.h"
#include "KvComponent.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "MemoryAttachment.h"
#include "headers/KvHeaderList.h"
#include "message/KvMessage.h"
#include "message/KvMessageWriter.h"
#include "message/KvText.h"

namespace {

// The value with a fold (RFC 5322, section 2.2.3) in front of each of its parameters: header
// generation gives the archive's type, its root's type and its boundary on one line, past the 76
// characters that every line of the archive keeps.
std::string ParametersOnLinesOfTheirOwn(std::string_view value)
{
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"')
            quoted = !quoted;
        out += c;
        if (c == ';' && !quoted) {
            while (i + 1 < value.size() && (value[i + 1] == ' ' || value[i + 1] == '\t'))
                ++i;
            out += "\r\n\t";
        }
    }
    return out;
}

} // namespace

void WriteWebArchive(const std::vector<TWebArchivePart>& parts, TStream& out)
{
    auto message = NewComponent<TKvMessage>();
    // The root's type names the archive's type parameter (RFC 2387, section 3.1).
    const std::string rootType = parts.empty() ? std::string("text/html") : parts.front().contentType;
    message->SetContentType("multipart/related; type=\"" + kv::Trim(rootType.substr(0, rootType.find(';'))) + "\"");
    // The preamble that a reader without MIME shows. A body of its own also keeps an archive of
    // one part a multipart/related one, which is what browsers open as a web archive.
    message->Body().SetText("This is a multi-part message in MIME format");
    message->SetConvertPreamble(false);
    TKvMessageParts& messageParts = message->MessageParts();
    for (const TWebArchivePart& p : parts) {
        TKvMessagePart* part = nullptr;
        if (p.form == TWebArchivePart::Text) {
            TStringList lines;
            lines.SetText(p.bytes ? *p.bytes : std::string());
            TKvText* text = TKvText::Create(messageParts, &lines);
            text->SetContentTransfer("quoted-printable");
            part = text;
        } else {
            TMemoryAttachment* file = TMemoryAttachment::Create(messageParts, p.bytes);
            file->SetContentTransfer("base64");
            file->SetDisposition("inline");
            part = file;
        }
        part->SetContentType(p.contentType);
        part->SetCharSet(p.charSet);
        if (!p.contentId.empty())
            part->SetContentID("<" + p.contentId + ">");
        if (!p.location.empty())
            part->ExtraHeaders().SetHeader("Content-Location", p.location);
    }
    // The writer's header step (header generation, then the generated block), its Content-Type
    // folded; the body follows it as the writer lays it out.
    TKvMessageWriter writer(out);
    message->BuildHeaders();
    TKvHeaderList& headers = message->LastGeneratedHeaders();
    headers.SetHeader("Content-Type", ParametersOnLinesOfTheirOwn(headers.HeaderValue("Content-Type")));
    // A saved page is no letter: it names no message, and so not the machine it was saved on.
    headers.SetHeader("Message-ID", "");
    writer.WriteLines(headers);
    writer.WriteBody(*message);
}
