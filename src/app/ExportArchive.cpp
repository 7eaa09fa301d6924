/*
 * Turns a saved page into the list of parts WriteWebArchive takes, then writes them to the stream:
 * the markup part carries the page's location, and each picture part carries only its type,
 * Content-ID and bytes.
 */
#include "ExportArchive.h"

#include <memory>
#include <vector>

#include "WebArchiveWriter.h"

void WriteExportArchive(const kv::ui::TKvArchivePage& page, TStream& out)
{
    std::vector<TWebArchivePart> parts;
    TWebArchivePart root;
    root.form = TWebArchivePart::Text;
    root.contentType = "text/html";
    root.charSet = "windows-1251";
    root.location = page.location;
    root.bytes = std::make_shared<const std::string>(page.markup);
    parts.push_back(std::move(root));
    for (const kv::ui::TKvArchivePicture& p : page.pictures) {
        TWebArchivePart picture;
        picture.contentType = p.mimeType;
        picture.contentId = p.contentId;
        picture.bytes = p.bytes;
        parts.push_back(std::move(picture));
    }
    WriteWebArchive(parts, out);
}
