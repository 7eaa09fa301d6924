// What a page's walk asks of whoever knows where the page's own files are (a loader): the
// contract between the browser's page and the program's rule of which files go with a letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kv {

// A file of the page: its absolute URL as the page refers to it, its media type (as the loader
// knows it; a stylesheet's may carry its charset) and its bytes. A stylesheet's relative
// references resolve against baseUrl when the loader sets one (an archive part named by cid:
// whose own location is elsewhere), else against its URL, else against the page.
struct TKvPageFile {
    std::string url;
    std::string mimeType;
    std::shared_ptr<const std::string> bytes;
    std::string baseUrl;
};

// What a reference names: a picture, a stylesheet (linked, or imported by another), or a web
// font (url() of an @font-face rule).
enum class TKvPageRefKind { rkPicture, rkStylesheet, rkFont };

// A reference of the page as the walk hands it to the loader. A data: URI longer than any
// picture a letter may carry (kv::kMaxLetterFileSize) comes with only its first characters in
// url, length says how long it is and dataSize how many bytes it holds: it never crosses from the
// page whole.
struct TKvPageRef {
    std::string url;
    TKvPageRefKind kind = TKvPageRefKind::rkPicture;
    size_t length = 0;      // the whole URL's length
    bool checkOnly = false; // the loader only judges a picture (its bytes are not needed)
    // A stylesheet: the level of @import it is named at (0: by the page itself, see
    // kv::kMaxStylesheetImportLevel).
    int importLevel = 0;
    // A data: URI that comes in part: the bytes its data holds once decoded (RFC 2397); -1 else.
    int64_t dataSize = -1;
    bool Stylesheet() const { return kind == TKvPageRefKind::rkStylesheet; }
};

// What a reference is to the loader. A font never goes with the page: for one, the loader only
// says whether it is left out.
enum class TKvPageFileFound {
    pfFound,     // its bytes go with the page (file)
    pfElsewhere, // not the page's own file (on the web, unknown): the reference stays as it is
    pfLeftOut,   // the page's own file that must not go (reason says why, as program text): the
                 // reference is left out of what is written
};

// Finds the bytes behind a reference of the page.
using TKvPageFileLoader =
    std::function<TKvPageFileFound(const TKvPageRef& ref, TKvPageFile& file, std::string& reason)>;

// A reference left out, in the words of the loader.
struct TKvLeftOutFile {
    std::string url;
    std::string reason;
};

} // namespace kv
