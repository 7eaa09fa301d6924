// What a letter may read from this machine's disk: its pictures and its stylesheets, from its own
// folder, nothing else. One rule for every reader of local files on a letter's behalf (the
// editor's requests, the letter a run sends, the exports), so what the editor shows is what goes
// out.
//
// A letter reads only from the folder of the document it was loaded or imported from and the
// folders below it (where a saved page keeps its "_files" folder), judged on the real path once
// every symbolic link is resolved: a template unpacked from an archive may carry links that lead
// anywhere. A letter written in place, with no document behind it, reads no local file at all.
// Nothing under /proc, /sys or /dev is ever read as a letter's file, whatever its name, and only
// regular files are read: a named pipe would block the window, a device such as /dev/zero would
// never end, and neither is opened at all. One file may carry at most kMaxLetterFileSize bytes:
// more would only take the program's memory and no newsletter ever needs it.
//
// Paths are program text (see KvSystem.h), or file: URLs as the browser names a letter's files:
// a file's name may hold characters that program text lacks, and the URL carries it whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// The most one picture or stylesheet of a letter may carry, from a file or a data: URI (10 MiB).
inline constexpr int64_t kMaxLetterFileSize = int64_t(10) * 1024 * 1024;

// How deep a letter's stylesheets may import others (@import): a stylesheet that the page names
// (by a link, or by an @import of its <style>) stands at level 0, one that it imports at level 1,
// and so on. A real template needs two or three levels; a chain that goes deeper is made to be
// endless.
inline constexpr int kMaxStylesheetImportLevel = 8;

// The folder a letter's own files come from, as a real path of the system.
class TLetterFolder {
public:
    // None: a letter written in place, which reads no local file.
    TLetterFolder() = default;
    // The folder of the document at the path (program text); none when it cannot be resolved.
    static TLetterFolder OfDocument(const std::string& documentPath);
    bool Empty() const { return real_.empty(); }
    // The system's real path of the folder, ending in "/"; empty for none.
    const std::string& RealPath() const { return real_; }
    bool operator==(const TLetterFolder& other) const = default;

    // Whether a real system path lies in the folder or below it.
    bool Holds(std::string_view realSystemPath) const;

private:
    std::string real_;
};

// A local file of a letter, named by a path of program text or by a file: URL (RFC 8089) as the
// browser writes it, whose percent-escapes are the bytes of the system's own name: a picture named
// "✓.png" goes, although program text cannot spell its name.
class TLocalFileName {
public:
    TLocalFileName() = default;
    // A path of program text.
    TLocalFileName(const std::string& path);
    // The file a file: URL of this machine names (no host or "localhost"); what follows the path
    // ("?", "#") is no part of the name. False for another host's file or anything but a file: URL.
    static bool FromFileUrl(std::string_view url, TLocalFileName& name);
    // The name as program text, for people: characters that program text lacks stand as "?".
    std::string Shown() const;
    // Whether the name ends in the suffix (ASCII, without regard to case).
    bool EndsWith(std::string_view suffix) const;
    // The system's own name (UTF-8 on Linux), for the calls of the platform.
    const std::string& SystemPath() const { return system_; }

private:
    std::string system_;
};

// Why a local file stays out of a letter.
enum class TLocalFileFault {
    lfNone,          // it goes
    lfNoFolder,      // the letter has no document behind it (written in place)
    lfOutside,       // it lies outside the letter's folder
    lfSystem,        // it lies under /proc, /sys or /dev
    lfMissing,       // nothing is there
    lfNotRegular,    // a folder, a named pipe, a device
    lfTooLarge,      // more than kMaxLetterFileSize bytes
    lfUnreadable,    // it cannot be read
    lfNotPicture,    // its first bytes are no picture's
    lfNotStylesheet, // its name is no stylesheet's
};

enum class TLocalRead {
    lrCheck, // only what the judgement needs (a picture's first bytes)
    lrWhole, // the whole file
};

struct TLocalFile {
    TLocalFileFault Fault = TLocalFileFault::lfMissing;
    int64_t Size = 0;     // the file's size, when it was found
    std::string MimeType; // a picture's media type, or "text/css"
    std::string Bytes;    // the whole file, with lrWhole and no fault
    explicit operator bool() const { return Fault == TLocalFileFault::lfNone; }
};

// The media type of a picture by its first bytes (PNG, JPEG, GIF, WebP, BMP, ICO/CUR, AVIF,
// SVG); "" for anything that is no picture.
std::string PictureTypeOf(std::string_view bytes);

// A local picture of the letter whose folder is given: judged by its first bytes alone (an SVG
// file counts only under a ".svg" name: the browser shows no other file as SVG, whatever its
// bytes). Nothing past the first bytes is read unless it goes, and then only with lrWhole.
TLocalFile LocalPicture(const TLetterFolder& folder, const TLocalFileName& file, TLocalRead read);

// A local stylesheet of the letter: a regular file under a ".css" name (the browser takes no
// other local file for one).
TLocalFile LocalStylesheet(const TLetterFolder& folder, const TLocalFileName& file, TLocalRead read);

} // namespace kv
