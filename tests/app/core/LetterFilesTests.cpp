// The files a letter carries: which bytes and which local files are a picture, where a reference
// of the letter finds its bytes (a local file, a data: URI, the imported web archive) and where it
// finds none, and the web archive read back part by part with the engine's reader.
#include "KvLocalFiles.h"
#include "LetterFiles.h"
#include "MhtArchive.h"
#include "ShownArchive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KvSysUtils.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name)
{
    // Reads a fixture's bytes whole from the letters folder under KV_TEST_DATA_DIR, so each case
    // compares against exactly what is on the disk.
    return kvtest::ReadFileBytes(std::string(KV_TEST_DATA_DIR) + "/letters/" + name);
}

// Builds raw bytes from small integers, one char per value, because a string literal would end at
// its first NUL byte and these headers hold many.
std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += char(v);
    return s;
}

// A bitmap's file header and the size of the header after it.
std::string BitmapStart(int infoSize)
{
    // The two calls differ only in the one byte infoSize fills, so the "bitmap" and "old OS/2
    // bitmap" cases check that both header sizes are taken; the forty zero bytes after it give the
    // reader room to look past the header.
    return "BM" + Bytes({0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, infoSize, 0, 0, 0}) + std::string(40, '\0');
}

// Standard Base64 of any bytes, padded with '='. Each step packs up to three bytes into n and
// emits four characters; a missing second or third byte gives '='. For "Ma": n = 0x4D6100, sextets
// 19, 22 and 4 give "TWE", and the missing third byte gives "=", so "TWE=".
std::string Base64Of(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The first byte of a group always exists, since i < size; only the second and third are
    // checked before they are read.
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            n |= uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        // The third character needs a second byte and the fourth a third; otherwise padding stands
        // in their place.
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// Base64 text as a page may write it in a URI: in lines, its "+", "/" and "=" escaped.
std::string Escaped(const std::string& base64)
{
    // A single "%0A" goes in before the seventeenth character, not one every sixteen; one break is
    // enough to show that the reader drops it before decoding.
    std::string out;
    for (size_t i = 0; i < base64.size(); ++i) {
        if (i == 16)
            out += "%0A";
        const char c = base64[i];
        // Only the three Base64 characters that mean something else in a URI are escaped; letters
        // and digits pass as they are.
        out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    }
    return out;
}

// Each case pairs bytes with the media type expected, or "" for none. The negative cases begin
// like a picture but fail later: two letters "BM", a cut PNG signature, another GIF version, an
// icon with no images, RIFF holding sound.
TEST(PictureTypeOf, KnowsPicturesByTheirFirstBytesAndNothingElse)
{
    struct Case {
        const char* what;
        std::string bytes;
        const char* type;
    };
    const Case cases[] = {
        {"PNG", Fixture("red-7x5.png"), "image/png"},
        {"JPEG", Fixture("green-6x4.jpg"), "image/jpeg"},
        {"WebP", Fixture("blue-3x8.webp"), "image/webp"},
        {"GIF", Fixture("gold-2x3.gif"), "image/gif"},
        {"SVG with an XML declaration", Fixture("grey-9x2.svg"), "image/svg+xml"},
        {"SVG after a mark, a comment and a DOCTYPE with its own subset",
         "\xEF\xBB\xBF<!-- drawn by hand -->\n<!DOCTYPE svg [ <!ENTITY a \"b\"> ]>\n<svg width=\"1\"/>",
         "image/svg+xml"},
        {"bitmap", BitmapStart(40), "image/bmp"},
        {"old OS/2 bitmap", BitmapStart(12), "image/bmp"},
        {"icon", Bytes({0, 0, 1, 0, 1, 0}) + std::string(16, '\x10'), "image/x-icon"},
        {"cursor", Bytes({0, 0, 2, 0, 1, 0}) + std::string(16, '\x10'), "image/x-icon"},
        {"AVIF", Bytes({0, 0, 0, 0x1c}) + "ftypavif" + std::string(16, '\0'), "image/avif"},
        // Not pictures, some of them close to one.
        {"nothing", "", ""},
        {"plain text", "Привет, это письмо", ""},
        {"text that begins with BM", "BMW, price list for December 2026, see attachment", ""},
        {"HTML", "<!DOCTYPE html><html><body><svg></svg></body></html>", ""},
        {"an element that only begins like svg", "<svgx/>", ""},
        {"PDF", "%PDF-1.7\n%\xe2\xe3\xcf\xd3", ""},
        {"ZIP", "PK\x03\x04\x14\x00\x00\x00", ""},
        {"a PNG signature cut short", "\x89PNG\r\n", ""},
        {"GIF of another version", "GIF88a", ""},
        {"icon with no images", Bytes({0, 0, 1, 0, 0, 0}) + std::string(16, '\x10'), ""},
        {"RIFF that is sound", "RIFF\x24\x08\x00\x00WAVEfmt ", ""},
    };
    // The case's description goes with any failure, so a broken case is named in the output.
    for (const Case& c : cases)
        EXPECT_EQ(kv::PictureTypeOf(c.bytes), c.type) << c.what;
}

// The rule the editor shows local files by and the letter and the exports carry them by.
TEST(LocalFiles, OnlyRegularFilesThatBeginAsPicturesArePictures)
{
    // The pipe, folder and link to a device all carry picture names, so only the check for a
    // regular file can refuse them, not the extension.
    kvtest::ScratchDir dir;
    const std::string fifo = dir.Path() + "/pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.Path() + "/folder.png");
    fs::create_symlink("/dev/zero", dir.Path() + "/zero.png");
    const std::string svg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    struct Case {
        std::string path;
        const char* type;
    };
    const Case cases[] = {
        {dir.WriteFile("a.png", Fixture("red-7x5.png")), "image/png"},
        {dir.WriteFile("a.jpg", Fixture("green-6x4.jpg")), "image/jpeg"},
        {dir.WriteFile("a.bmp", BitmapStart(40)), "image/bmp"},
        {dir.WriteFile("a.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)), "image/gif"},
        {dir.WriteFile("a.webp", std::string("RIFF\x1a\x00\x00\x00WEBPVP8L", 16)), "image/webp"},
        {dir.WriteFile("a.ico", Bytes({0, 0, 1, 0, 1, 0}) + std::string(16, '\x10')), "image/x-icon"},
        {dir.WriteFile("a.svg", svg), "image/svg+xml"},
        {dir.WriteFile("A.SVG", svg), "image/svg+xml"},
        // A picture under any name is one; the browser shows it by its bytes.
        {dir.WriteFile("photo.txt", Fixture("red-7x5.png")), "image/png"},
        // By the name alone nothing is a picture, and by the bytes alone SVG is not either.
        {dir.WriteFile("fake.png", "SECRET-LINE-OF-A-LOCAL-FILE\n"), ""},
        {dir.WriteFile("svg.txt", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), ""},
        {dir.WriteFile("bm.bmp", "BMW and other words that begin like a bitmap"), ""},
        {dir.WriteFile("zero.ico", Bytes({0, 0, 1, 0, 0, 0})), ""},
        {dir.WriteFile("empty.png", ""), ""},
        // Nothing that is no regular file is opened: a pipe would hold the window forever.
        {fifo, ""},
        {dir.Path() + "/folder.png", ""},
        {dir.Path() + "/zero.png", ""},
        {"/dev/zero", ""},
        {dir.Path() + "/missing.png", ""},
    };
    // Every case lies inside this folder, so a refusal here comes from the file itself and not
    // from where it is.
    const kv::TLetterFolder folder = kv::TLetterFolder::OfDocument(dir.Path() + "/letter.html");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // lrCheck judges the file without asking for its bytes, and lrWhole reads it; both must
        // agree on which files are pictures.
        const kv::TLocalFile checked = kv::LocalPicture(folder, c.path, kv::TLocalRead::lrCheck);
        EXPECT_EQ(bool(checked), *c.type != '\0');
        // When the case expects no picture, the type is compared with itself, so MimeType is
        // checked only for pictures.
        EXPECT_EQ(checked.MimeType, *c.type ? c.type : checked.MimeType);
        const kv::TLocalFile whole = kv::LocalPicture(folder, c.path, kv::TLocalRead::lrWhole);
        EXPECT_EQ(bool(whole), *c.type != '\0');
        if (*c.type) {
            EXPECT_EQ(whole.MimeType, c.type);
            // A picture read whole carries exactly the file's bytes; anything refused carries none
            // (the else branch).
            EXPECT_TRUE(whole.Bytes == kvtest::ReadFileBytes(c.path));
        } else {
            EXPECT_TRUE(whole.Bytes.empty());
        }
    }
}

// A stylesheet is judged by its name ending in ".css", in any case, and by being a regular file,
// never by its content: the empty file and the 200000-space file both count, while "style.txt" and
// a file named plain "css" do not.
TEST(LocalFiles, AStylesheetIsARegularFileUnderTheNameOfOne)
{
    kvtest::ScratchDir dir;
    const std::string fifo = dir.Path() + "/pipe.css";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.Path() + "/folder.css");
    fs::create_symlink("/dev/zero", dir.Path() + "/zero.css");
    // A stylesheet larger than one read.
    const std::string large = "body { color: rgb(1, 2, 3) }\n" + std::string(200000, ' ') + "p { margin: 0 }\n";
    struct Case {
        std::string path;
        bool stylesheet;
    };
    const Case cases[] = {
        {dir.WriteFile("style.css", "body { background-color: rgb(1, 2, 3) }\n"), true},
        {dir.WriteFile("LOOK.CSS", "p { color: red }"), true},
        {dir.WriteFile("large.css", large), true},
        {dir.WriteFile("empty.css", ""), true},
        {dir.WriteFile("style.txt", "body { color: red }"), false},
        {dir.WriteFile("css", "body { color: red }"), false},
        {fifo, false},
        {dir.Path() + "/folder.css", false},
        {dir.Path() + "/zero.css", false},
        {dir.Path() + "/missing.css", false},
    };
    const kv::TLetterFolder folder = kv::TLetterFolder::OfDocument(dir.Path() + "/letter.html");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The check alone must give the same verdict as the whole read.
        EXPECT_EQ(bool(kv::LocalStylesheet(folder, c.path, kv::TLocalRead::lrCheck)), c.stylesheet);
        const kv::TLocalFile whole = kv::LocalStylesheet(folder, c.path, kv::TLocalRead::lrWhole);
        EXPECT_EQ(bool(whole), c.stylesheet);
        EXPECT_TRUE(whole.Bytes == (c.stylesheet ? kvtest::ReadFileBytes(c.path) : ""));
    }
}

// A letter reads only from its own folder and the folders below it, judged on the real path:
// a template from the web or an archive unpacked from mail names whatever it likes.
TEST(LocalFiles, ALetterReadsOnlyFromItsOwnFolder)
{
    // The layout puts a picture deep inside the letter's folder and a private folder beside it,
    // then adds links both ways, so each case tells apart the path as written from the real path
    // it resolves to.
    kvtest::ScratchDir dir;
    const std::string letter = dir.Path() + "/letter";
    fs::create_directories(letter + "/letter_files/deep");
    fs::create_directories(dir.Path() + "/private");
    const std::string png = Fixture("red-7x5.png");
    const std::string own = dir.WriteFile("letter/letter_files/deep/own.png", png);
    const std::string photo = dir.WriteFile("private/photo.png", png);
    const std::string css = dir.WriteFile("private/look.css", "p { color: red }");
    fs::create_symlink(photo, letter + "/link-out.png");
    fs::create_symlink(dir.Path() + "/private", letter + "/folder-out");
    fs::create_symlink("/proc/self/environ", letter + "/env.css");
    fs::create_symlink("/proc/self/environ", letter + "/env.png");
    fs::create_symlink(own, letter + "/link-in.png");
    // The folder is that of letter.html, so "letter" and everything below it is inside; the
    // sibling "private" is not.
    const kv::TLetterFolder folder = kv::TLetterFolder::OfDocument(letter + "/letter.html");
    ASSERT_FALSE(folder.Empty());
    using F = kv::TLocalFileFault;
    struct Case {
        std::string path;
        bool stylesheet;
        F fault;
    };
    // lfOutside covers direct paths, "..", a linked file and a linked folder alike; lfSystem
    // covers /proc and /sys even when reached through a link inside the folder; a link or ".."
    // that resolves back inside passes.
    const Case cases[] = {
        {own, false, F::lfNone},
        {letter + "/link-in.png", false, F::lfNone},
        {letter + "/letter_files/../letter_files/deep/own.png", false, F::lfNone},
        {photo, false, F::lfOutside},
        {letter + "/../private/photo.png", false, F::lfOutside},
        {letter + "/link-out.png", false, F::lfOutside},
        {letter + "/folder-out/photo.png", false, F::lfOutside},
        {letter + "/folder-out/look.css", true, F::lfOutside},
        {css, true, F::lfOutside},
        {letter + "/env.css", true, F::lfSystem},
        {letter + "/env.png", false, F::lfSystem},
        {"/proc/self/environ", true, F::lfSystem},
        {"/sys/kernel/notes", false, F::lfSystem},
        {letter + "/gone.png", false, F::lfMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Checking and reading whole must report the same fault, so a refused file is never read
        // even when only checked.
        for (const kv::TLocalRead read : {kv::TLocalRead::lrCheck, kv::TLocalRead::lrWhole}) {
            const kv::TLocalFile f =
                c.stylesheet ? kv::LocalStylesheet(folder, c.path, read) : kv::LocalPicture(folder, c.path, read);
            EXPECT_EQ(int(f.Fault), int(c.fault));
            if (c.fault != F::lfNone) {
                EXPECT_TRUE(f.Bytes.empty());
            }
        }
    }
    // A letter written in place has no folder and reads nothing at all.
    EXPECT_EQ(int(kv::LocalPicture({}, own, kv::TLocalRead::lrWhole).Fault), int(F::lfNoFolder));
    // The folder of a document reached through a link is the link's folder.
    fs::create_symlink(letter, dir.Path() + "/shortcut");
    // A document reached through the "shortcut" link gives a folder equal to the one built from
    // the real path, so the rule above does not depend on which way the document was opened.
    EXPECT_EQ(kv::TLetterFolder::OfDocument(dir.Path() + "/shortcut/letter.html"), folder);
}

// A file past the bound is refused by its size, never read: a sparse file of 2 GB costs nothing.
TEST(LocalFiles, AFileOverTheBoundIsLeftOutUnread)
{
    kvtest::ScratchDir dir;
    const std::string big = dir.WriteFile("big.png", Fixture("red-7x5.png"));
    // truncate extends the file to 2 GiB without writing its blocks, so the size check is
    // exercised cheaply; f.Size still reports the full length.
    ASSERT_EQ(::truncate(big.c_str(), off_t(2) * 1024 * 1024 * 1024), 0);
    const std::string edge = dir.WriteFile("edge.png", Fixture("red-7x5.png"));
    // Exactly kMaxLetterFileSize bytes: the bound itself is allowed, only a larger size is
    // refused.
    ASSERT_EQ(::truncate(edge.c_str(), off_t(kv::kMaxLetterFileSize)), 0);
    const kv::TLetterFolder folder = kv::TLetterFolder::OfDocument(dir.Path() + "/letter.html");
    const kv::TLocalFile f = kv::LocalPicture(folder, big, kv::TLocalRead::lrWhole);
    EXPECT_EQ(int(f.Fault), int(kv::TLocalFileFault::lfTooLarge));
    EXPECT_EQ(f.Size, int64_t(2) * 1024 * 1024 * 1024);
    EXPECT_TRUE(f.Bytes.empty());
    const kv::TLocalFile at = kv::LocalPicture(folder, edge, kv::TLocalRead::lrWhole);
    EXPECT_TRUE(at) << "a file of exactly the bound goes";
    EXPECT_EQ(at.Bytes.size(), size_t(kv::kMaxLetterFileSize));
}

// Fixture for TLetterFiles::Load: every test starts with the scratch folder as the letter's
// folder, and Load copies the outcome into the members below.
class LetterFilesLoad : public ::testing::Test {
protected:
    std::string FileUrl(const std::string& systemPath) const { return "file://" + systemPath; }
    // SetFolder runs before each test body, so files beside letter.html are inside the folder from
    // the start.
    void SetUp() override { files.SetFolder(kv::TLetterFolder::OfDocument(dir.Path() + "/letter.html")); }
    // The reference's length defaults to the URL's own length; a test passes a larger one to stand
    // for a URL the walk did not give whole.
    bool Load(const std::string& url, bool stylesheet = false, size_t length = 0)
    {
        kv::TKvPageFile file;
        // reason is cleared on every call, so a reason left from an earlier case cannot pass for
        // this one.
        reason.clear();
        const kv::TKvPageFileFound found =
            files.Load({url, stylesheet ? kv::TKvPageRefKind::rkStylesheet : kv::TKvPageRefKind::rkPicture,
                        length ? length : url.size(), false},
                       file, reason);
        // file is fresh for each call, so after a refusal type is empty and bytes holds nothing.
        type = file.mimeType;
        bytes = file.bytes;
        // Only pfLeftOut sets leftOut; pfElsewhere, a reference the letter does not load at all,
        // leaves it false, just as a refusal does.
        leftOut = found == kv::TKvPageFileFound::pfLeftOut;
        return found == kv::TKvPageFileFound::pfFound;
    }

    kvtest::ScratchDir dir;
    TLetterFiles files;
    std::string reason;
    bool leftOut = false;
    std::string type;
    std::shared_ptr<const std::string> bytes;
};

// Load over file: URLs. The host may be absent or "localhost", the path is percent-decoded and a
// query dropped; any other host, a NUL escape, the web, and non-pictures by their bytes all give
// nothing.
TEST_F(LetterFilesLoad, LocalFilesGoOnlyWhenTheyArePictures)
{
    const std::string picture = dir.WriteFile("red.png", Fixture("red-7x5.png"));
    fs::create_directories(dir.Path() + "/Картинки письма");
    const std::string cyrillic = dir.Path() + "/Картинки письма/фото 1.jpg";
    // The Cyrillic folder and file are written directly, so the case below proves that the
    // percent-encoded URL decodes to this very path.
    std::ofstream(cyrillic, std::ios::binary) << Fixture("green-6x4.jpg");
    const std::string disguised = dir.WriteFile("secret.png", "login: ivan\npassword: hunter2\n");
    const std::string fifo = dir.Path() + "/pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A name that program text cannot hold: the browser's URL names it all the same.
    const std::string check = dir.WriteFile("\xE2\x9C\x93.png", Fixture("red-7x5.png"));

    struct Case {
        const char* what;
        std::string url;
        const char* type; // "" when nothing is loaded
        std::string file; // whose bytes are loaded
    };
    const Case cases[] = {
        {"a file: URL", FileUrl(picture), "image/png", picture},
        {"the local host named", "file://localhost" + picture, "image/png", picture},
        {"a Cyrillic path, percent-encoded as the browser writes it",
         FileUrl(dir.Path() +
                 "/%D0%9A%D0%B0%D1%80%D1%82%D0%B8%D0%BD%D0%BA%D0%B8%20%D0%BF%D0%B8%D1%81%D1%8C%D0%BC%D0%B0/"
                 "%D1%84%D0%BE%D1%82%D0%BE%201.jpg"),
         "image/jpeg", cyrillic},
        {"a query after the path", FileUrl(picture) + "?v=2", "image/png", picture},
        {"a text file under a picture's name", FileUrl(disguised), "", {}},
        {"a named pipe (would block)", FileUrl(fifo), "", {}},
        {"a device (would never end)", "file:///dev/zero", "", {}},
        {"a folder", FileUrl(dir.Path()), "", {}},
        {"a file that is not there", FileUrl(dir.Path() + "/gone.png"), "", {}},
        {"a name that cp1251 lacks a character of", FileUrl(dir.Path() + "/%E2%9C%93.png"), "image/png", check},
        {"another host's file", "file://fileserver" + picture, "", {}},
        {"a NUL in the name, which would cut it short", FileUrl(picture) + "%00.txt", "", {}},
        {"a picture on the web", "https://pictures.example/red.png", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Load returns true only for pfFound, and the type and bytes must then match the file the
        // case names.
        EXPECT_EQ(Load(c.url), *c.type != '\0');
        EXPECT_EQ(type, c.type);
        if (*c.type) {
            EXPECT_TRUE(*bytes == kvtest::ReadFileBytes(c.file));
        }
    }
    // The same PNG asked for as a stylesheet is refused: the kind of the reference must match the
    // file.
    EXPECT_FALSE(Load(FileUrl(picture), true)) << "a picture is no stylesheet";
}

// Stylesheets load from the folder by file: URL and from data: URIs of type text/css. A data: URI
// keeps its full media type, charset included, as the loaded type.
TEST_F(LetterFilesLoad, LocalStylesheetsGoAsTheEditorShowsThem)
{
    const std::string style = dir.WriteFile("style.css", "body { background-color: rgb(1, 2, 3) }\n");
    const std::string text = dir.WriteFile("style.txt", "body { color: red }\n");
    const std::string fifo = dir.Path() + "/pipe.css";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string rules = kvtest::ReadFileBytes(style);
    struct Case {
        const char* what;
        std::string url;
        const char* type; // "" when nothing is loaded
        std::string bytes;
    };
    const Case cases[] = {
        {"a stylesheet beside the letter", FileUrl(style), "text/css", rules},
        {"the local host named", "file://localhost" + style, "text/css", rules},
        {"a text file", FileUrl(text), "", {}},
        {"a named pipe (would block)", FileUrl(fifo), "", {}},
        {"another host's file", "file://fileserver" + style, "", {}},
        {"a stylesheet on the web", "https://newsletter.example/style.css", "", {}},
        {"a data: URI, as the browser reads it", "data:text/css;charset=utf-8,body%7Bcolor:red%7D",
         "text/css;charset=utf-8", "body{color:red}"},
        {"a data: URI in Base64", "data:text/css;base64," + Base64Of(rules), "text/css", rules},
        {"a data: URI of anything else", "data:text/plain,body%7Bcolor:red%7D", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case here asks for a stylesheet; the last line asks for the same file as a
        // picture.
        EXPECT_EQ(Load(c.url, true), *c.type != '\0');
        EXPECT_EQ(type, c.type);
        if (*c.type) {
            // The bytes are printed on failure, since they are short text.
            EXPECT_TRUE(*bytes == c.bytes) << *bytes;
        }
    }
    EXPECT_FALSE(Load(FileUrl(style))) << "a stylesheet is no picture";
}

// A data: URI is taken only when its bytes are a picture, whatever type it names: "image/png" over
// plain text is refused. The escaped and broken-up Base64 must decode to the very same GIF.
TEST_F(LetterFilesLoad, DataUrisGoWhenTheyHoldAPicture)
{
    const std::string gif = Fixture("gold-2x3.gif");
    const std::string svg = Fixture("grey-9x2.svg");
    struct Case {
        const char* what;
        std::string url;
        const char* type;
        std::string bytes;
    };
    const Case cases[] = {
        {"Base64", "data:image/gif;base64," + Base64Of(gif), "image/gif", gif},
        {"Base64 broken into lines, percent-encoded", "data:image/gif;base64," + Escaped(Base64Of(gif)), "image/gif",
         gif},
        {"percent-encoded SVG", "data:image/svg+xml,%3Csvg%20width%3D%229%22%2F%3E", "image/svg+xml",
         "<svg width=\"9\"/>"},
        {"SVG in Base64", "data:image/svg+xml;base64," + Base64Of(svg), "image/svg+xml", svg},
        {"a picture's type over text", "data:image/png;base64," + Base64Of("just text"), "", ""},
        {"HTML", "data:text/html;base64," + Base64Of("<svg/>"), "", ""},
        {"no comma", "data:image/png;base64", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Load(c.url), *c.type != '\0');
        EXPECT_EQ(type, c.type);
        if (*c.type) {
            EXPECT_EQ(*bytes, c.bytes);
        }
    }
}

// What no letter may carry never crosses from the page whole: the walk gives only a data: URI's
// beginning and its length, and the letter leaves it out by that.
TEST_F(LetterFilesLoad, ADataUriOverTheBoundIsLeftOutWithItsSize)
{
    // Only the beginning of a data: URI, as the walk hands it over; its real length goes in the
    // reference apart from this text.
    const std::string head = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAA";
    // The size the walk counted in the whole of it, or else what its length holds after the
    // media type.
    for (const auto& [counted, shown] : {std::pair<int64_t, const char*>{157286399, "157286399"}, {-1, "157286382"}}) {
        // The length claims 200 MiB while the text holds only the head, so the size alone decides;
        // nothing past the head is read.
        kv::TKvPageRef ref{head, kv::TKvPageRefKind::rkPicture, 200u * 1024 * 1024, false};
        ref.dataSize = counted;
        kv::TKvPageFile file;
        reason.clear();
        EXPECT_EQ(files.Load(ref, file, reason), kv::TKvPageFileFound::pfLeftOut);
        EXPECT_NE(reason.find(std::string(shown) + " "), std::string::npos) << reason;
    }
    // Whole, but over the bound all the same.
    const std::string whole = "data:image/gif;base64," + std::string(size_t(kv::kMaxLetterFileSize) / 3 * 4 + 8, 'A');
    EXPECT_FALSE(Load(whole));
    EXPECT_TRUE(leftOut);
    // The report line uses the head and the last reason; it must stay short even though the URI
    // itself is huge.
    const std::string line = TLetterFiles::LeftOutLine({head, reason});
    EXPECT_LT(line.size(), 200u) << "the report names it by its beginning";
}

// A picture in another scratch folder is left out with its reason; Admits gives the same verdict
// the editor shows by. Clearing the folder then leaves out even the picture inside it.
TEST_F(LetterFilesLoad, LocalFilesOutsideTheFolderAreLeftOutWithTheReason)
{
    kvtest::ScratchDir other;
    const std::string photo = other.WriteFile("photo.png", Fixture("red-7x5.png"));
    EXPECT_FALSE(Load(FileUrl(photo)));
    EXPECT_TRUE(leftOut);
    // The report line is in windows-1251, as Utf8ToCp1251 converts the expected text, and names
    // the file by its system path, not its URL.
    EXPECT_EQ(TLetterFiles::LeftOutLine({FileUrl(photo), reason}),
              kv::Utf8ToCp1251("> Файл не входит в письмо: ") + photo + kv::Utf8ToCp1251(" (вне папки письма)"));
    EXPECT_FALSE(files.Admits(photo, false)) << "the editor does not show it either";
    const std::string own = dir.WriteFile("own.png", Fixture("red-7x5.png"));
    EXPECT_TRUE(files.Admits(own, false));
    // A /proc file asked for as a stylesheet is left out too, not merely not found.
    EXPECT_FALSE(Load("file:///proc/self/environ", true));
    EXPECT_TRUE(leftOut);
    // After SetFolder({}) no local file loads, even one that loaded a moment ago, and Admits
    // refuses it as well.
    files.SetFolder({});
    EXPECT_FALSE(Load(FileUrl(own)));
    EXPECT_TRUE(leftOut) << "a letter written in place reads no file";
    EXPECT_FALSE(files.Admits(own, false));
}

TEST_F(LetterFilesLoad, TheArchiveGivesItsPicturesAndStylesheets)
{
    // With an archive set, http URLs that match a part's location load from the archive, and
    // nothing is fetched from the web.
    files.SetArchive(TMhtArchive::FromBytes(Fixture("newsletter.mht")));
    EXPECT_TRUE(Load("http://newsletter.example/logo.png"));
    EXPECT_EQ(type, "image/png");
    EXPECT_EQ(*bytes, Fixture("red-7x5.png"));
    EXPECT_TRUE(Load("http://newsletter.example/pics/photo.jpg"));
    EXPECT_EQ(*bytes, Fixture("green-6x4.jpg"));

    ASSERT_TRUE(Load("http://newsletter.example/style.css", true));
    // rfind from position 0 tests only the beginning, so a charset after "text/css" still passes.
    EXPECT_EQ(type.rfind("text/css", 0), 0u) << type;
    EXPECT_NE(bytes->find("\n.col { display: inline-block;"), std::string::npos) << *bytes;

    // Kinds are checked against archive parts as they are against local files.
    EXPECT_FALSE(Load("http://newsletter.example/style.css")) << "a stylesheet is no picture";
    EXPECT_FALSE(Load("http://newsletter.example/logo.png", true)) << "a picture is no stylesheet";
    EXPECT_FALSE(Load("http://newsletter.example/other.png")) << "the web outside the archive";
}

// What the letter takes of its stylesheets' own references: an imported stylesheet down to the
// eighth level, no web font of its own files, and nothing an archive saved from the disk names
// at its shown host without holding it (that address names the sender's folder).
TEST_F(LetterFilesLoad, ImportedStylesheetsFontsAndTheArchivesShownHost)
{
    // The font file's content does not matter: fonts are refused by their kind before any bytes
    // are judged.
    const std::string style = dir.WriteFile("style.css", "body { color: rgb(1, 2, 3) }\n");
    const std::string font = dir.WriteFile("serif.ttf", "font");
    const std::string host(TMhtArchive::kShownHost);
    // The archive is read, rewritten by ShownArchive and read again, so its parts stand at the
    // shown host as they would in the editor.
    files.SetArchive(TMhtArchive::FromBytes(ShownArchive(*TMhtArchive::FromBytes(Fixture("imports-from-disk.mht")))));
    // Part 2 is taken as an archive part that stands at the shown host, as the next line asserts.
    const std::string part = files.Archive()->Parts()[2].location;
    ASSERT_EQ(part.rfind(host, 0), 0u) << part;
    using kv::TKvPageFileFound;
    using kv::TKvPageRefKind;
    struct Case {
        const char* what;
        std::string url;
        TKvPageRefKind kind;
        int level;
        TKvPageFileFound found;
        const char* reason;
    };
    // Level 8 loads and level 9 is left out, for a local file and for an archive part alike; a web
    // stylesheet at level 9 and any font on the web or inline is pfElsewhere, neither loaded nor
    // reported.
    const Case cases[] = {
        {"a stylesheet at the eighth level", FileUrl(style), TKvPageRefKind::rkStylesheet, 8, TKvPageFileFound::pfFound,
         ""},
        {"one deeper", FileUrl(style), TKvPageRefKind::rkStylesheet, 9, TKvPageFileFound::pfLeftOut,
         "@import глубже 8 уровней"},
        {"one deeper on the web", "https://fonts.example/x.css", TKvPageRefKind::rkStylesheet, 9,
         TKvPageFileFound::pfElsewhere, ""},
        {"an archive's part deeper", part, TKvPageRefKind::rkStylesheet, 9, TKvPageFileFound::pfLeftOut,
         "@import глубже 8 уровней"},
        {"a font of the folder", FileUrl(font), TKvPageRefKind::rkFont, 0, TKvPageFileFound::pfLeftOut,
         "шрифты в письмо не входят"},
        {"a font of the archive", part, TKvPageRefKind::rkFont, 0, TKvPageFileFound::pfLeftOut,
         "шрифты в письмо не входят"},
        {"a font on the web", "https://fonts.example/serif.woff2", TKvPageRefKind::rkFont, 0,
         TKvPageFileFound::pfElsewhere, ""},
        {"a font inline", "data:font/woff2;base64,d09GMg==", TKvPageRefKind::rkFont, 0, TKvPageFileFound::pfElsewhere,
         ""},
        {"a picture the archive does not hold", host + "tmp/gone.png", TKvPageRefKind::rkPicture, 0,
         TKvPageFileFound::pfLeftOut, "нет в веб-архиве"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reference is built directly so its importLevel can be set; the length is the URL's
        // own.
        kv::TKvPageRef ref{c.url, c.kind, c.url.size(), false};
        ref.importLevel = c.level;
        kv::TKvPageFile file;
        reason.clear();
        EXPECT_EQ(files.Load(ref, file, reason), c.found);
        // The reason is compared in windows-1251; an empty reason goes with pfFound and
        // pfElsewhere.
        EXPECT_EQ(reason, kv::Utf8ToCp1251(c.reason));
    }
    // LeftOutLine removes the shown host and shows the path the part had on the disk.
    EXPECT_EQ(TLetterFiles::LeftOutLine({host + "tmp/gone.png", "x"}),
              kv::Utf8ToCp1251("> Файл не входит в письмо: /tmp/gone.png (x)"))
        << "named by the place it had on the disk";
}

// A web archive as another program may write it: parts named by Content-ID and by a location
// written with escapes, bare line feeds, a stylesheet whose lines begin with "." (one of them a
// lone "."), a sender the address parser cannot read; and a stylesheet named by a cid: URL as
// its location, as Chromium saves a page's own <style> elements.
const std::string kHandMadeArchive = "From: <Saved by a program of its own>\n"
                                     "MIME-Version: 1.0\n"
                                     "Content-Type: multipart/related; boundary=\"b1\"\n"
                                     "\n"
                                     "--b1\n"
                                     "Content-Type: text/html; charset=windows-1251\n"
                                     "\n"
                                     "<img src=\"cid:pic%401\"><link rel=stylesheet href=\"cid:css@1\">\n"
                                     "<link rel=stylesheet href=\"cid:css-head@mhtml.blink\">\n"
                                     "--b1\n"
                                     "Content-Type: text/css\n"
                                     "Content-ID: <css@1>\n"
                                     "Content-Transfer-Encoding: quoted-printable\n"
                                     "\n"
                                     ".title { color: red; }\n"
                                     ".\n"
                                     "..double { color: blue; }\n"
                                     "--b1\n"
                                     "Content-Type: text/css\n"
                                     "Content-Transfer-Encoding: quoted-printable\n"
                                     "Content-Location: cid:css-head@mhtml.blink\n"
                                     "\n"
                                     "@media (min-width: 480px) { .col { width: 290px; } }\n"
                                     "--b1\n"
                                     "Content-Type: image/gif\n"
                                     "Content-ID: <pic@1>\n"
                                     "Content-Location: pictures/gold%20bar.gif\n"
                                     "Content-Transfer-Encoding: base64\n"
                                     "\n" +
                                     Base64Of(Fixture("gold-2x3.gif")) +
                                     "\n"
                                     "--b1--\n";

TEST(MhtArchive, FindsPartsByContentIdAndLocation)
{
    // The hand-made archive has four parts: the page, two stylesheets and the GIF.
    const auto archive = TMhtArchive::FromBytes(kHandMadeArchive);
    ASSERT_EQ(archive->Parts().size(), 4u);

    const TMhtArchive::TPart* css = archive->Find("cid:css@1");
    ASSERT_NE(css, nullptr);
    // The bare line feeds come back as CRLF, and a line that is a lone "." or begins with ".."
    // keeps its dots.
    EXPECT_EQ(*css->bytes, ".title { color: red; }\r\n.\r\n..double { color: blue; }\r\n")
        << "lines that begin with a dot come back as they were";

    struct Case {
        const char* url;
        bool found;
    };
    // Find decodes a percent escape in a cid: URL or a location, so "%40" and "%20" match their
    // parts, but it does not take the angle brackets of the Content-ID header, and an empty URL
    // matches nothing.
    for (const Case& c : {Case{"cid:pic@1", true}, Case{"cid:pic%401", true}, Case{"cid:<pic@1>", false},
                          Case{"pictures/gold%20bar.gif", true}, Case{"pictures/gold bar.gif", true},
                          Case{"cid:nothing@1", false}, Case{"", false}}) {
        const TMhtArchive::TPart* p = archive->Find(c.url);
        EXPECT_EQ(p != nullptr, c.found) << c.url;
        // Bytes are compared only for the cases expected to be found.
        if (p && c.found) {
            EXPECT_EQ(*p->bytes, Fixture("gold-2x3.gif")) << c.url;
        }
    }
    const TMhtArchive::TPart* head = archive->Find("cid:css-head@mhtml.blink");
    ASSERT_NE(head, nullptr) << "a part whose location is a cid: URL";
    EXPECT_EQ(*head->bytes, "@media (min-width: 480px) { .col { width: 290px; } }\r\n");
    TLetterFiles files;
    files.SetArchive(archive);
    kv::TKvPageFile file;
    std::string reason;
    // The length 24 is that of the cid: URL, so the reference is whole.
    EXPECT_EQ(files.Load({"cid:css-head@mhtml.blink", kv::TKvPageRefKind::rkStylesheet, 24, false}, file, reason),
              kv::TKvPageFileFound::pfFound)
        << "the letter takes it as its stylesheet";
    // A stylesheet taken from a cid: location gets no base URL of its own, so its references are
    // resolved from the page.
    EXPECT_EQ(file.baseUrl, "") << "its references lead from the page";
}

TEST(MhtArchive, ChromiumsArchiveGivesEveryPart)
{
    // Each of the five locations must find a part in the Chromium-saved fixture.
    const auto archive = TMhtArchive::FromBytes(Fixture("newsletter.mht"));
    for (const char* location : {"http://newsletter.example/issue.html", "http://newsletter.example/style.css",
                                 "http://newsletter.example/logo.png", "http://newsletter.example/pics/photo.jpg",
                                 "http://newsletter.example/pics/back.png"})
        EXPECT_NE(archive->Find(location), nullptr) << location;
}

// A page saved from the disk as a word processor saves one: its parts at file: URLs, which its
// page names by relative references, and a mention of a local file that the archive lacks.
const std::string kWordArchive = "MIME-Version: 1.0\r\n"
                                 "Content-Type: multipart/related; boundary=\"----=_NextPart_01\"\r\n"
                                 "\r\n"
                                 "------=_NextPart_01\r\n"
                                 "Content-Location: file:///C:/D5A1B2C3/letter.htm\r\n"
                                 "Content-Transfer-Encoding: quoted-printable\r\n"
                                 "Content-Type: text/html; charset=\"windows-1251\"\r\n"
                                 "\r\n"
                                 "<img src=3D\"letter.files/image001.gif\"><a href=3D\"file:///C:/other.doc\">x</a>\r\n"
                                 "------=_NextPart_01\r\n"
                                 "Content-Location: file:///C:/D5A1B2C3/letter.files/image001.gif\r\n"
                                 "Content-Transfer-Encoding: base64\r\n"
                                 "Content-Type: image/gif\r\n"
                                 "\r\n" +
                                 Base64Of(Fixture("gold-2x3.gif")) +
                                 "\r\n"
                                 "------=_NextPart_01--\r\n";

TEST(MhtArchive, APageSavedFromTheDiskIsShownFromItsOwnParts)
{
    const std::string host(TMhtArchive::kShownHost);
    struct Case {
        const char* what;
        std::string archive;
        size_t parts;
    };
    const Case cases[] = {
        {"Chromium's, naming its parts by their file: URLs", Fixture("saved-from-disk.mht"), 5},
        {"a word processor's, naming them by relative references", kWordArchive, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto saved = TMhtArchive::FromBytes(c.archive);
        // An empty result would mean the archive was not one saved from the disk; both cases here
        // are.
        const std::string shown = ShownArchive(*saved);
        ASSERT_FALSE(shown.empty());
        const auto archive = TMhtArchive::FromBytes(shown);
        ASSERT_EQ(archive->Parts().size(), c.parts);
        ASSERT_EQ(saved->Parts().size(), c.parts);
        for (size_t i = 0; i < c.parts; ++i) {
            const TMhtArchive::TPart& was = saved->Parts()[i];
            const TMhtArchive::TPart& is = archive->Parts()[i];
            SCOPED_TRACE(was.location);
            ASSERT_EQ(was.location.rfind("file:///", 0), 0u);
            EXPECT_EQ(is.location, host + was.location.substr(8));
            EXPECT_EQ(is.contentType, was.contentType);
            EXPECT_EQ(is.contentId, was.contentId);
            // Only image parts are compared byte for byte and looked up by their new location; the
            // page itself changes where it names its parts.
            if (is.contentType.rfind("image/", 0) == 0) {
                EXPECT_TRUE(*is.bytes == *was.bytes);
                EXPECT_EQ(archive->Find(is.location), &is);
            }
            // Every mention of a part moves with it, the rest stays as it was.
            if (i > 0) {
                EXPECT_EQ(archive->Parts()[0].bytes->find(was.location), std::string::npos);
            }
        }
    }
    const auto word = TMhtArchive::FromBytes(ShownArchive(*TMhtArchive::FromBytes(kWordArchive)));
    // The word processor's page comes back decoded from quoted-printable; its relative reference
    // stays relative, and the link to a file the archive lacks is left as it was.
    EXPECT_EQ(*word->Parts()[0].bytes,
              "<img src=\"letter.files/image001.gif\"><a href=\"file:///C:/other.doc\">x</a>\r\n");
    // An archive of a page of the web is shown as it is.
    EXPECT_EQ(ShownArchive(*TMhtArchive::FromBytes(Fixture("newsletter.mht"))), "");
}

// Where the page's mentions of its parts go in the shown form: the longest location that begins at
// a mention, however the locations nest and overlap; a "file:" that begins none stays.
TEST(MhtArchive, EachMentionMovesWithTheLongestLocationThatBeginsThere)
{
    const std::string host(TMhtArchive::kShownHost);
    const char* const locations[] = {"file:///p/a.png", "file:///p/a.png.png", "file:///p/file:b.png",
                                     "file:///p/file:", "FILE:///p/c.png"};
    struct Case {
        const char* page;
        std::string shown;
    };
    const Case cases[] = {
        {"<img src=\"file:///p/a.png\">", "<img src=\"" + host + "p/a.png\">"},
        {"file:///p/a.png.png", host + "p/a.png.png"},
        {"file:///p/a.pngfile:///p/a.png", host + "p/a.png" + host + "p/a.png"},
        {"url(file:///p/file:b.png)", "url(" + host + "p/file:b.png)"},
        {"file:///p/file:c.png", host + "p/file:c.png"},
        {"file:///p/other.png file:file:", "file:///p/other.png file:file:"},
        // A location written otherwise than the page writes it is not found there.
        {"file:///p/c.png FILE:///p/c.png", "file:///p/c.png FILE:///p/c.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::string archive = "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n"
                              "--b\r\nContent-Type: text/html\r\nContent-Location: file:///p/page.html\r\n\r\n" +
                              std::string(c.page) + "\r\n";
        // Each location becomes its own GIF part after the page, so every case's archive has the
        // same six parts.
        for (const char* location : locations)
            archive +=
                "--b\r\nContent-Type: image/gif\r\nContent-Location: " + std::string(location) + "\r\n\r\nGIF\r\n";
        archive += "--b--\r\n";
        const auto shown = TMhtArchive::FromBytes(ShownArchive(*TMhtArchive::FromBytes(archive)));
        ASSERT_EQ(shown->Parts().size(), 6u);
        EXPECT_EQ(*shown->Parts()[0].bytes, c.shown + "\r\n");
        EXPECT_EQ(shown->Parts()[5].location, host + "p/c.png");
    }
}

// A page saved on one line: ten thousand pictures named by cid:, each a part.
TEST(MhtArchive, AnArchiveOfTenThousandPartsOnOneLineReadsWhole)
{
    // The page names every part on one line, and each part is found by Content-ID; only three of
    // them are looked up, at the start, the middle and the end.
    const int count = 10000;
    std::string page, parts;
    const std::string gif = Base64Of(Fixture("gold-2x3.gif"));
    for (int i = 0; i < count; ++i) {
        page += "<img src=\"cid:p" + std::to_string(i) + "@x\">";
        parts += "--b\r\nContent-Type: image/gif\r\nContent-ID: <p" + std::to_string(i) +
                 "@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + gif + "\r\n";
    }
    const std::string archive = "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n"
                                "--b\r\nContent-Type: text/html\r\n\r\n" +
                                page + "\r\n" + parts + "--b--\r\n";
    const auto read = TMhtArchive::FromBytes(archive);
    ASSERT_EQ(read->Parts().size(), size_t(count) + 1);
    // The page part keeps the line's CRLF, hence two bytes more than the page text.
    EXPECT_EQ(read->Parts()[0].bytes->size(), page.size() + 2);
    for (int i : {0, count / 2, count - 1}) {
        const TMhtArchive::TPart* p = read->Find("cid:p" + std::to_string(i) + "@x");
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(*p->bytes, Fixture("gold-2x3.gif"));
    }
}

TEST(MhtArchive, WhatComesBeforeABrokenPartStays)
{
    // The archive ends in the middle of its last part's headers.
    std::string cut = kHandMadeArchive.substr(0, kHandMadeArchive.find("Content-ID: <pic@1>"));
    const auto archive = TMhtArchive::FromBytes(cut);
    // Parts read before the break are kept; only the broken part is lost.
    EXPECT_NE(archive->Find("cid:css@1"), nullptr);
    EXPECT_EQ(archive->Find("cid:pic@1"), nullptr);
    // Bytes that are no archive at all still give an archive object, whose Find returns nothing.
    EXPECT_TRUE(TMhtArchive::FromBytes("not an archive at all")->Find("cid:x") == nullptr);
}

} // namespace
