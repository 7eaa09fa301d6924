#include "LetterFiles.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KvSysUtils.h"
#include "KvSystem.h"
#include "coders/KvCoderMIME.h"

namespace {

uint32_t Little(std::string_view b, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k)
        v |= uint32_t(static_cast<unsigned char>(b[at + k])) << (8 * k);
    return v;
}

bool IsXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// An SVG document: after an XML declaration, comments, processing instructions and a DOCTYPE,
// the root element is <svg>.
bool IsSvg(std::string_view b)
{
    b = b.substr(0, 8192);
    if (b.substr(0, 3) == "\xEF\xBB\xBF")
        b.remove_prefix(3);
    for (;;) {
        while (!b.empty() && IsXmlSpace(b.front()))
            b.remove_prefix(1);
        size_t end = std::string_view::npos;
        if (b.substr(0, 2) == "<?")
            end = b.find("?>"), end = end == std::string_view::npos ? end : end + 2;
        else if (b.substr(0, 4) == "<!--")
            end = b.find("-->", 4), end = end == std::string_view::npos ? end : end + 3;
        else if (b.substr(0, 9) == "<!DOCTYPE") {
            const size_t bracket = b.find('[');
            const size_t close = b.find('>');
            end = bracket < close ? b.find("]>", bracket) : close;
            end = end == std::string_view::npos ? end : end + (bracket < close ? 2 : 1);
        } else {
            break;
        }
        if (end == std::string_view::npos)
            return false;
        b.remove_prefix(end);
    }
    return b.substr(0, 4) == "<svg" && b.size() > 4 && (IsXmlSpace(b[4]) || b[4] == '>' || b[4] == '/');
}

// The data of a data: URI (RFC 2397) whose media type is a picture's.
bool DataUriBytes(std::string_view url, std::string& bytes)
{
    const size_t comma = url.find(',');
    if (comma == std::string_view::npos)
        return false;
    const std::string_view header = url.substr(5, comma - 5);
    if (!kv::StartsText("image/", header))
        return false;
    const bool base64 = header.size() >= 7 && kv::AnsiSameText(header.substr(header.size() - 7), ";base64");
    std::string data = PercentDecoded(url.substr(comma + 1));
    if (!base64) {
        bytes = std::move(data);
        return true;
    }
    std::string text;
    for (char c : data)
        if (!IsXmlSpace(c))
            text += c;
    bytes = NewComponent<TKvDecoderMIME>()->DecodeText(text);
    return true;
}

// A file: URL's path as program text; false for another host or a name the program cannot hold.
bool LocalPathOf(std::string_view url, std::string& path)
{
    std::string_view rest = url.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos)
            return false;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !kv::AnsiSameText(host, "localhost"))
            return false;
        rest.remove_prefix(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    return !rest.empty() && rest.front() == '/' && kv::sys::TryFromSystemPath(PercentDecoded(rest), path);
}

// The picture in a local file: a regular file, opened without waiting (a named pipe would hang
// the letter, a device never end), read whole only once its first bytes are a picture's.
bool LocalPicture(const std::string& path, std::string& bytes)
{
    const int fd = kv::sys::OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string data;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        data.append(buffer, size_t(n));
        // Decided on the first block: the rest of a file that is no picture is never read.
        if (data.size() == size_t(n) && PictureTypeOf(data).empty())
            ok = false;
    }
    ::close(fd);
    if (ok)
        bytes = std::move(data);
    return ok;
}

} // namespace

std::string PictureTypeOf(std::string_view b)
{
    const auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    if (starts("\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (starts("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a"))
        return "image/gif";
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP")
        return "image/webp";
    if (b.size() >= 18 && starts("BM")) {
        // The size of the header that follows the file header tells a bitmap from text that
        // happens to begin with "BM".
        const uint32_t info = Little(b, 14, 4);
        if (info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124)
            return "image/bmp";
    }
    if (b.size() >= 22 && (starts(std::string_view("\0\0\1\0", 4)) || starts(std::string_view("\0\0\2\0", 4))) &&
        Little(b, 4, 2) > 0)
        return "image/x-icon";
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && (b.substr(8, 4) == "avif" || b.substr(8, 4) == "avis"))
        return "image/avif";
    if (IsSvg(b))
        return "image/svg+xml";
    return {};
}

bool TLetterFiles::Load(const std::string& url, bool stylesheet, std::string& mimeType,
                        std::shared_ptr<const std::string>& bytes) const
{
    if (const TMhtArchive::TPart* part = archive_ ? archive_->Find(url) : nullptr) {
        if (stylesheet) {
            if (!kv::StartsText("text/css", part->contentType))
                return false;
            mimeType = part->contentType;
            bytes = part->bytes;
            return true;
        }
        mimeType = PictureTypeOf(*part->bytes);
        if (mimeType.empty())
            return false;
        bytes = part->bytes;
        return true;
    }
    if (stylesheet)
        return false;
    std::string data;
    if (kv::StartsText("data:", url)) {
        if (!DataUriBytes(url, data))
            return false;
    } else if (kv::StartsText("file:", url)) {
        std::string path;
        if (!LocalPathOf(url, path) || !LocalPicture(path, data))
            return false;
    } else {
        return false;
    }
    mimeType = PictureTypeOf(data);
    if (mimeType.empty())
        return false;
    bytes = std::make_shared<const std::string>(std::move(data));
    return true;
}
