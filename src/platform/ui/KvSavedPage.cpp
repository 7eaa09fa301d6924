#include "KvSavedPage.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "KvExceptions.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "KvUiText.h"

namespace kv::ui {

namespace {

std::string RandomToken()
{
    std::random_device device;
    std::mt19937_64 generator((uint64_t(device()) << 32) ^ device());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

[[noreturn]] void RaiseWriteError(const std::string& fileName, int err)
{
    throw EKvFileError(
        kv::Format(Ansi(u8"Не удалось записать файл \"%s\". %s"), fileName, kv::sys::SystemErrorText(err)));
}

// A file that comes in whole or not at all: written beside the old one under a temporary name,
// and moved over it by Commit. Dropped unless committed.
class TPendingFile {
public:
    explicit TPendingFile(std::string fileName) : fileName_(std::move(fileName))
    {
        // A short name of its own: the file's name with more after it may pass the system's limit.
        const size_t slash = fileName_.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : fileName_.substr(0, slash + 1);
        for (int attempt = 0; fd_ < 0; ++attempt) {
            temporary_ = dir + ".korvata-" + RandomToken() + ".part";
            fd_ = kv::sys::OpenFile(temporary_, O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd_ < 0 && (errno != EEXIST || attempt > 8))
                RaiseWriteError(fileName_, errno);
        }
    }
    ~TPendingFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_)
            kv::sys::DeleteFile(temporary_);
    }
    TPendingFile(const TPendingFile&) = delete;
    TPendingFile& operator=(const TPendingFile&) = delete;

    void Write(std::string_view bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                RaiseWriteError(fileName_, n < 0 ? errno : EIO);
            done += size_t(n);
        }
    }
    void Commit()
    {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 || !kv::sys::RenameFile(temporary_, fileName_))
            RaiseWriteError(fileName_, errno);
        committed_ = true;
    }

private:
    std::string fileName_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

void WriteWholeFile(const std::string& fileName, std::string_view bytes)
{
    TPendingFile file(fileName);
    file.Write(bytes);
    file.Commit();
}

// A stream into a file that comes in whole, in blocks: the archive writer hands over a line at a
// time.
class TPendingFileStream : public TStream {
public:
    explicit TPendingFileStream(TPendingFile& file) : file_(file) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override
    {
        if (count <= 0)
            return 0;
        pending_.append(static_cast<const char*>(buffer), size_t(count));
        written_ += count;
        if (pending_.size() >= kBlock)
            Flush();
        return count;
    }
    // Only where the text stands: the file is written front to back.
    int64_t Seek(int64_t, TSeekOrigin) override { return written_; }
    int64_t Size() override { return written_; }
    void Flush() override
    {
        file_.Write(pending_);
        pending_.clear();
    }

private:
    static constexpr size_t kBlock = size_t(64) << 10;
    TPendingFile& file_;
    std::string pending_;
    int64_t written_ = 0;
};

// A name for a picture's file that none before it took (without regard to case).
std::string UniqueFileName(const TKvPageFile& file, int n, std::set<std::string>& taken)
{
    std::string name = PageFileName(file, n);
    const size_t dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string tail = name.substr(dot);
    for (int k = 2; taken.count(kv::AnsiLowerCase(name)) != 0; ++k)
        name = stem + "-" + std::to_string(k) + tail;
    taken.insert(kv::AnsiLowerCase(name));
    return name;
}

// A file name as a relative URL: its bytes as the file system has them, percent-encoded.
std::string RelativeReference(const std::string& programName)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : kv::sys::ToSystemPath(programName)) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Whether an http(s) URL's host is a name under .invalid.
bool OnInvalidHost(std::string_view url)
{
    const size_t from = url.find("://") + 3;
    std::string_view host = url.substr(from, url.find_first_of("/?#", from) - from);
    host = host.substr(host.rfind('@') == std::string_view::npos ? 0 : host.rfind('@') + 1);
    host = host.substr(0, host.find(':'));
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return host.size() >= 8 && kv::AnsiSameText(host.substr(host.size() - 8), ".invalid");
}

std::string Markup(const TKvWebBrowser& browser, const TKvPageFiles& files, std::map<std::string, std::string> refs)
{
    TKvMarkupForm form;
    form.rootTags = true;
    form.declareCharset = true;
    form.pictures = std::move(refs);
    return PageMarkup(browser, files, form);
}

void SaveWebArchive(const TKvWebBrowser& browser, const TKvPageFiles& files, const std::string& fileName,
                    const TKvWebArchiveWriter& writeArchive)
{
    kv::Assert(static_cast<bool>(writeArchive), "A web archive is saved without its writer");
    TKvArchivePage page;
    std::map<std::string, std::string> refs;
    const std::vector<std::string> ids = NewContentIds(files.pictures.size());
    for (size_t i = 0; i < files.pictures.size(); ++i) {
        const TKvPageFile& f = files.pictures[i];
        refs[f.url] = "cid:" + ids[i];
        page.pictures.push_back({ids[i], f.mimeType, f.bytes});
    }
    page.markup = Markup(browser, files, refs);
    // A page from the web keeps its address, against which its relative links resolve. A name
    // under .invalid leads nowhere (RFC 6761, section 6.4): such an address only names where the
    // page was shown, and is no page's.
    const std::string& base = files.baseUrl;
    if ((base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0) &&
        base.find_first_of("\r\n") == std::string::npos && !OnInvalidHost(base))
        page.location = base;

    TPendingFile file(fileName);
    TPendingFileStream out(file);
    writeArchive(page, out);
    out.Flush();
    file.Commit();
}

void SaveCompletePage(const TKvWebBrowser& browser, const TKvPageFiles& files, const std::string& fileName)
{
    const size_t slash = fileName.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
    std::string stem = fileName.substr(dir.size());
    if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0)
        stem.resize(dot);
    const std::string folderName = stem + "_files";
    const std::string folder = dir + folderName;

    std::map<std::string, std::string> refs;
    std::vector<std::pair<std::string, const TKvPageFile*>> written;
    std::set<std::string> taken;
    for (size_t i = 0; i < files.pictures.size(); ++i) {
        const std::string name = UniqueFileName(files.pictures[i], int(i + 1), taken);
        refs[files.pictures[i].url] = RelativeReference(folderName + "/" + name);
        written.emplace_back(folder + "/" + name, &files.pictures[i]);
    }
    // The page first, under its temporary name: a folder that cannot take it fails the export
    // before anything is made there.
    TPendingFile page(fileName);
    page.Write(Markup(browser, files, refs));
    if (!written.empty()) {
        const auto folderError = [&](int err) {
            return EKvFileError(
                kv::Format(Ansi(u8"Не удалось создать папку \"%s\". %s"), folder, kv::sys::SystemErrorText(err)));
        };
        if (::mkdir(kv::sys::ToSystemPath(folder).c_str(), 0777) != 0 && errno != EEXIST)
            throw folderError(errno);
        if (!kv::sys::DirectoryExists(folder))
            throw folderError(ENOTDIR);
        for (const auto& [path, file] : written)
            WriteWholeFile(path, file->bytes ? std::string_view(*file->bytes) : std::string_view());
    }
    page.Commit();
}

void SaveHtmlOnly(const TKvWebBrowser& browser, const TKvPageFiles& files, const std::string& fileName)
{
    std::map<std::string, std::string> refs;
    for (const TKvPageFile& f : files.pictures) {
        const QByteArray b64 =
            QByteArray::fromRawData(f.bytes ? f.bytes->data() : "", f.bytes ? qsizetype(f.bytes->size()) : 0)
                .toBase64();
        refs[f.url] = "data:" + f.mimeType + ";base64," + b64.toStdString();
    }
    WriteWholeFile(fileName, Markup(browser, files, refs));
}

} // namespace

std::string PictureExtension(std::string_view mimeType)
{
    static const std::pair<std::string_view, std::string_view> known[] = {
        {"image/png", "png"}, {"image/jpeg", "jpg"},   {"image/gif", "gif"},   {"image/webp", "webp"},
        {"image/bmp", "bmp"}, {"image/x-icon", "ico"}, {"image/avif", "avif"}, {"image/svg+xml", "svg"},
    };
    for (const auto& [type, extension] : known)
        if (kv::AnsiSameText(mimeType, type))
            return std::string(extension);
    return "bin";
}

std::string PageFileName(const TKvPageFile& file, int n)
{
    const std::string& url = file.url;
    if (url.rfind("data:", 0) != 0 && url.rfind("cid:", 0) != 0) {
        const std::string path = url.substr(0, url.find_first_of("?#"));
        const std::string name = path.substr(path.rfind('/') + 1);
        bool plain = !name.empty() && name.size() <= 100 && name[0] != '.' && name.find('.') != std::string::npos;
        for (char c : name)
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '-' || c == '_');
        if (plain)
            return name;
    }
    return "picture" + std::to_string(n) + "." + PictureExtension(file.mimeType);
}

std::vector<std::string> NewContentIds(size_t count)
{
    const std::string token = RandomToken();
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i)
        ids.push_back("picture" + std::to_string(i + 1) + "." + token + "@korvata");
    return ids;
}

void SavePage(const TKvWebBrowser& browser, const TKvPageFiles& files, const std::string& fileName, TKvSavedForm form,
              const TKvWebArchiveWriter& writeArchive)
{
    switch (form) {
    case TKvSavedForm::WebArchive:
        SaveWebArchive(browser, files, fileName, writeArchive);
        break;
    case TKvSavedForm::CompletePage:
        SaveCompletePage(browser, files, fileName);
        break;
    case TKvSavedForm::HtmlOnly:
        SaveHtmlOnly(browser, files, fileName);
        break;
    }
}

} // namespace kv::ui
