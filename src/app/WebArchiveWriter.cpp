#include "WebArchiveWriter.h"

#include "KvClasses.h"
#include "KvComponent.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "MemoryAttachment.h"
#include "message/KvMessage.h"
#include "message/KvMessageWriter.h"
#include "message/KvText.h"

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
    // Every line within the 76 characters, the archive's type and boundary included; and a saved
    // page is no letter: it names no message, and so not the machine it was saved on.
    TKvMessageWriter writer(out);
    writer.SetHeaderOptions({.ParametersOnLines = true, .MessageId = false});
    writer.WriteMessage(*message);
}
