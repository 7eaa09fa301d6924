// A web archive (MHTML, RFC 2557) as the program writes one: a multipart/related message whose
// first part is the page and whose other parts are what the page shows, written by the engine's
// message writer with its coders, as every letter is. The export writes the page the user saved,
// and an imported archive that cannot be shown as it is gets its shown form written here too.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TStream;

struct TWebArchivePart {
    // The page's own markup goes as text: its lines in quoted-printable, so that the archive
    // reads as text; every other part goes as bytes, in Base64, exactly as they are.
    enum TForm { Text, Bytes };
    TForm form = Bytes;
    std::string contentType; // the media type, parameters included
    std::string charSet;     // a text's charset; empty: whatever contentType says
    std::string contentId;   // without the angle brackets; empty: none
    std::string location;    // Content-Location; empty: none
    std::shared_ptr<const std::string> bytes;
};

// Writes the archive of the parts, the first of them its root (RFC 2387, section 3.2), into the
// stream: the header block, the boundary lines and every part, each encoded line within the 76
// characters of RFC 2045 (sections 6.7 and 6.8). Errors of the stream propagate.
void WriteWebArchive(const std::vector<TWebArchivePart>& parts, TStream& out);
