#include "KvLocalFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// The kernel's own views of the machine: reading them as a letter's file would mail what the
// program's process, the system or its devices hold (/proc/self/environ, /dev/zero).
bool IsSystemPath(std::string_view real)
{
    for (const std::string_view root : {"/proc", "/sys", "/dev"})
        if (real == root || (StartsWith(real, root) && real[root.size()] == '/'))
            return true;
    return false;
}

// The real path of a path of the system, every link resolved; errno set when there is none.
bool RealPathOf(const std::string& systemPath, std::string& real)
{
    char* resolved = ::realpath(systemPath.c_str(), nullptr);
    if (!resolved)
        return false;
    real = resolved;
    std::free(resolved);
    return true;
}

// What the descriptor is open on, as the kernel names it: the file that was really opened,
// whatever was swapped in along the path since it was judged.
bool OpenedPath(int fd, std::string& real)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(link, buffer, sizeof buffer);
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return false;
    real.assign(buffer, size_t(n));
    return true;
}

// Appends up to limit bytes to data; false on a read error.
bool ReadInto(int fd, std::string& data, size_t limit)
{
    char buffer[65536];
    while (data.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data.append(buffer, size_t(n));
    }
    return true;
}

class TOpenedFile {
public:
    ~TOpenedFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
};

// Opens a file of the letter's folder for reading, by the rule of this unit; the fault, and the
// file's size when it was found.
TLocalFileFault OpenLetterFile(const TLetterFolder& folder, const TLocalFileName& name, TOpenedFile& file,
                               int64_t& size)
{
    if (folder.Empty())
        return TLocalFileFault::lfNoFolder;
    std::string real;
    if (name.SystemPath().empty() || !RealPathOf(name.SystemPath(), real))
        return errno == ENOENT || errno == ENOTDIR ? TLocalFileFault::lfMissing : TLocalFileFault::lfUnreadable;
    if (IsSystemPath(real))
        return TLocalFileFault::lfSystem;
    if (!folder.Holds(real))
        return TLocalFileFault::lfOutside;
    // Nothing that is no regular file is opened (opening a device can act on it), and the open
    // does not wait, so a file swapped for a pipe in between is refused by the second look
    // instead of blocking.
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0)
        return TLocalFileFault::lfMissing;
    if (!S_ISREG(st.st_mode))
        return TLocalFileFault::lfNotRegular;
    do
        file.fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0)
        return TLocalFileFault::lfUnreadable;
    std::string opened;
    if (!OpenedPath(file.fd, opened) || IsSystemPath(opened) || !folder.Holds(opened))
        return TLocalFileFault::lfOutside;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return TLocalFileFault::lfNotRegular;
    size = int64_t(st.st_size);
    if (size > kMaxLetterFileSize)
        return TLocalFileFault::lfTooLarge;
    return TLocalFileFault::lfNone;
}

// The rest of the file after what data holds; a file that grew past the bound since it was
// measured is too large all the same.
TLocalFileFault ReadRest(int fd, std::string& data)
{
    if (!ReadInto(fd, data, size_t(kMaxLetterFileSize) + 1))
        return TLocalFileFault::lfUnreadable;
    return int64_t(data.size()) > kMaxLetterFileSize ? TLocalFileFault::lfTooLarge : TLocalFileFault::lfNone;
}

std::string FileTypeOf(const TLocalFileName& name, std::string_view head)
{
    std::string type = PictureTypeOf(head);
    if (type == "image/svg+xml" && !name.EndsWith(".svg"))
        type.clear();
    return type;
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

TLocalFileName::TLocalFileName(const std::string& path) : system_(sys::ToSystemPath(path)) {}

bool TLocalFileName::FromFileUrl(std::string_view url, TLocalFileName& name)
{
    if (!StartsText("file:", url))
        return false;
    std::string_view rest = url.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos)
            return false;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !AnsiSameText(host, "localhost"))
            return false;
        rest.remove_prefix(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string system = PercentDecoded(rest);
    // A NUL would cut the name short at the system call: such a name is no file's.
    if (system.empty() || system.front() != '/' || system.find('\0') != std::string::npos)
        return false;
    name.system_ = std::move(system);
    return true;
}

std::string TLocalFileName::Shown() const
{
    return sys::FromSystemPath(system_);
}

bool TLocalFileName::EndsWith(std::string_view suffix) const
{
    return EndsText(system_, suffix);
}

TLetterFolder TLetterFolder::OfDocument(const std::string& documentPath)
{
    // The folder as the document's own references see it: they lead from the path it was opened
    // by, wherever a link of that name points.
    TLetterFolder folder;
    const std::string system = sys::ToSystemPath(documentPath);
    const size_t slash = system.rfind('/');
    std::string real;
    if (slash == std::string::npos || !RealPathOf(slash == 0 ? "/" : system.substr(0, slash), real))
        return folder;
    folder.real_ = real.back() == '/' ? real : real + '/';
    return folder;
}

bool TLetterFolder::Holds(std::string_view realSystemPath) const
{
    return !real_.empty() && realSystemPath.size() > real_.size() && StartsWith(realSystemPath, real_);
}

TLocalFile LocalPicture(const TLetterFolder& folder, const TLocalFileName& name, TLocalRead read)
{
    TLocalFile r;
    TOpenedFile file;
    r.Fault = OpenLetterFile(folder, name, file, r.Size);
    if (r.Fault != TLocalFileFault::lfNone)
        return r;
    std::string data;
    if (!ReadInto(file.fd, data, kHeadSize)) {
        r.Fault = TLocalFileFault::lfUnreadable;
        return r;
    }
    r.MimeType = FileTypeOf(name, data);
    if (r.MimeType.empty()) {
        r.Fault = TLocalFileFault::lfNotPicture;
        return r;
    }
    if (read == TLocalRead::lrWhole) {
        r.Fault = ReadRest(file.fd, data);
        if (r.Fault == TLocalFileFault::lfNone)
            r.Bytes = std::move(data);
    }
    return r;
}

TLocalFile LocalStylesheet(const TLetterFolder& folder, const TLocalFileName& name, TLocalRead read)
{
    TLocalFile r;
    TOpenedFile file;
    r.Fault = OpenLetterFile(folder, name, file, r.Size);
    if (r.Fault == TLocalFileFault::lfNone && !name.EndsWith(".css"))
        r.Fault = TLocalFileFault::lfNotStylesheet;
    if (r.Fault != TLocalFileFault::lfNone)
        return r;
    r.MimeType = "text/css";
    if (read == TLocalRead::lrWhole) {
        std::string data;
        r.Fault = ReadRest(file.fd, data);
        if (r.Fault == TLocalFileFault::lfNone)
            r.Bytes = std::move(data);
    }
    return r;
}

} // namespace kv
