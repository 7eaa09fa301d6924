// The page written to disk in one of the three forms the export offers, each with what the page
// shows from its own files: a web archive (one MHTML file, RFC 2557), a page with a folder of its
// files, or the page alone with its pictures inside it. Each form opens again in the program and
// in a browser as the same page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KvWebPage.h"

class TStream;

namespace kv::ui {

enum class TKvSavedForm { WebArchive, CompletePage, HtmlOnly };

// What a web archive of the page holds: its markup in windows-1251, whose pictures are named by
// cid: URLs (RFC 2392), the page's address when it is on the web (its relative links resolve
// against it), and the pictures in the order the page names them.
struct TKvArchivePicture {
    std::string contentId; // without the angle brackets
    std::string mimeType;
    std::shared_ptr<const std::string> bytes;
};
struct TKvArchivePage {
    std::string markup;
    std::string location; // empty: none
    std::vector<TKvArchivePicture> pictures;
};
// Writes the web archive of such a page into the stream. A web archive is mail (MHTML), and the
// platform writes no mail: the program gives the writer, which writes it as it writes letters.
using TKvWebArchiveWriter = std::function<void(const TKvArchivePage& page, TStream& out)>;

// Writes the page in the form:
//  - WebArchive: the page's archive as writeArchive writes it, the markup first, each picture a
//    part that the markup names by Content-ID;
//  - CompletePage: the HTML file and a folder "<name>_files" beside it with the pictures, named
//    by relative references;
//  - HtmlOnly: one HTML file, each picture in it as a data: URI (RFC 2397).
// Stylesheets are inlined in every form; the markup is windows-1251 and says so. Each file goes in
// under a temporary name and replaces the old one only once it is whole. Raises EKvFileError with
// a Russian text naming the file or folder and the system's reason when it cannot be written.
// Without a writeArchive the WebArchive form is a programming error (an assertion error).
void SavePage(const TKvWebBrowser& browser, const TKvPageFiles& files, const std::string& fileName, TKvSavedForm form,
              const TKvWebArchiveWriter& writeArchive);

// The file extension (without the dot) for a picture's media type; "bin" for one we do not know.
std::string PictureExtension(std::string_view mimeType);
// A file name for the n-th file of a page (from 1): the last piece of its URL's path when that is
// a plain name with an extension, else "pictureN.<extension of its type>".
std::string PageFileName(const TKvPageFile& file, int n);
// Content-IDs (RFC 2392, without the angle brackets) for count files, unique to the call.
std::vector<std::string> NewContentIds(size_t count);

} // namespace kv::ui
