#include "KvLocalFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KvSysUtils.h"
#include "KvSystem.h"

namespace kv {

namespace {

// Enough of a file to tell a picture: SVG may begin with a declaration, comments and a DOCTYPE.
constexpr size_t kHeadSize = 8192;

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
    b = b.substr(0, kHeadSize);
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

bool EndsText(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && AnsiSameText(s.substr(s.size() - suffix.size()), suffix);
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(sys::ToSystemPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A regular file opened for reading; -1 for anything else. Nothing that is no regular file is
// opened (opening a device can act on it), and the open does not wait, so a file swapped for a
// pipe in between is refused by the second look instead of blocking.
int OpenRegularFile(const std::string& path)
{
    if (!IsRegularFile(path))
        return -1;
    struct stat st {};
    const int fd = sys::OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Appends up to limit bytes (all of them with limit 0) to data; false on a read error.
bool ReadInto(int fd, std::string& data, size_t limit)
{
    char buffer[65536];
    for (;;) {
        size_t want = sizeof buffer;
        if (limit != 0) {
            if (data.size() >= limit)
                return true;
            want = std::min(want, limit - data.size());
        }
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data.append(buffer, size_t(n));
    }
}

std::string FileTypeOf(const std::string& path, std::string_view head)
{
    std::string type = PictureTypeOf(head);
    if (type == "image/svg+xml" && !EndsText(path, ".svg"))
        type.clear();
    return type;
}

// The picture in the file: its type from the first bytes, and with whole, the rest read too.
bool ReadPicture(const std::string& path, bool whole, std::string& bytes, std::string& mimeType)
{
    const int fd = OpenRegularFile(path);
    if (fd < 0)
        return false;
    std::string data;
    bool ok = ReadInto(fd, data, kHeadSize);
    std::string type = ok ? FileTypeOf(path, data) : std::string();
    ok = ok && !type.empty() && (!whole || ReadInto(fd, data, 0));
    ::close(fd);
    if (!ok)
        return false;
    bytes = std::move(data);
    mimeType = std::move(type);
    return true;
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
    // Icons and cursors: a reserved zero, the type, a count of images that is not zero, and the
    // directory entry of the first.
    if (b.size() >= 22 && (starts(std::string_view("\0\0\1\0", 4)) || starts(std::string_view("\0\0\2\0", 4))) &&
        Little(b, 4, 2) > 0)
        return "image/x-icon";
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && (b.substr(8, 4) == "avif" || b.substr(8, 4) == "avis"))
        return "image/avif";
    if (IsSvg(b))
        return "image/svg+xml";
    return {};
}

std::string LocalPictureType(const std::string& path)
{
    std::string head, type;
    return ReadPicture(path, false, head, type) ? type : std::string();
}

bool ReadLocalPicture(const std::string& path, std::string& bytes, std::string& mimeType)
{
    return ReadPicture(path, true, bytes, mimeType);
}

bool IsLocalStylesheet(const std::string& path)
{
    return EndsText(path, ".css") && IsRegularFile(path);
}

bool ReadLocalStylesheet(const std::string& path, std::string& bytes)
{
    if (!EndsText(path, ".css"))
        return false;
    const int fd = OpenRegularFile(path);
    if (fd < 0)
        return false;
    std::string data;
    const bool ok = ReadInto(fd, data, 0);
    ::close(fd);
    if (ok)
        bytes = std::move(data);
    return ok;
}

} // namespace kv
