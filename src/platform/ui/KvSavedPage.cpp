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

// Base64 in lines of 76 characters, each ended by CR LF (RFC 2045, section 6.8).
std::string Base64Lines(std::string_view bytes)
{
    const QByteArray encoded = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())).toBase64();
    std::string out;
    out.reserve(size_t(encoded.size()) + size_t(encoded.size()) / 38 + 2);
    for (qsizetype at = 0; at < encoded.size(); at += 76) {
        out.append(encoded.constData() + at, size_t(std::min<qsizetype>(76, encoded.size() - at)));
        out += "\r\n";
    }
    return out;
}

// Quoted-printable text (RFC 2045, section 6.7): the markup's line breaks stay line breaks, every
// other line is cut by soft breaks before 76 characters.
std::string QuotedPrintable(std::string_view bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::string line;
    const auto endLine = [&](bool hard) {
        if (hard && !line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            const unsigned char last = static_cast<unsigned char>(line.back());
            line.back() = '=';
            line += hex[last >> 4];
            line += hex[last & 15];
        }
        out += line;
        out += hard ? "\r\n" : "=\r\n";
        line.clear();
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n' || (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
            if (c == '\r')
                ++i;
            endLine(true);
            continue;
        }
        char piece[3];
        size_t n = 1;
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
            piece[0] = char(c);
        } else {
            piece[0] = '=';
            piece[1] = hex[c >> 4];
            piece[2] = hex[c & 15];
            n = 3;
        }
        if (line.size() + n > 75)
            endLine(false);
        line.append(piece, n);
    }
    if (!line.empty())
        endLine(true);
    return out;
}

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

std::string Markup(const TKvWebBrowser& browser, const TKvPageFiles& files, std::map<std::string, std::string> refs)
{
    TKvMarkupForm form;
    form.rootTags = true;
    form.declareCharset = true;
    form.pictures = std::move(refs);
    return PageMarkup(browser, files, form);
}

void SaveWebArchive(const TKvWebBrowser& browser, const TKvPageFiles& files, const std::string& fileName)
{
    // "=_" never stands in quoted-printable or Base64 text, so no part can hold the boundary.
    const std::string boundary = "----=_Korvata_" + RandomToken();
    std::map<std::string, std::string> refs;
    const std::vector<std::string> ids = NewContentIds(files.pictures.size());
    for (size_t i = 0; i < files.pictures.size(); ++i)
        refs[files.pictures[i].url] = "cid:" + ids[i];
    const std::string markup = Markup(browser, files, refs);

    std::string out = "MIME-Version: 1.0\r\n"
                      "Content-Type: multipart/related;\r\n"
                      "\ttype=\"text/html\";\r\n"
                      "\tboundary=\"" +
                      boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: text/html; charset=\"windows-1251\"\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n";
    // A page from the web keeps its address, against which its relative links resolve.
    const std::string& base = files.baseUrl;
    if ((base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0) &&
        base.find_first_of("\r\n") == std::string::npos)
        out += "Content-Location: " + base + "\r\n";
    out += "\r\n" + QuotedPrintable(markup);
    for (size_t i = 0; i < files.pictures.size(); ++i) {
        const TKvPageFile& f = files.pictures[i];
        out += "--" + boundary + "\r\n";
        out += "Content-Type: " + f.mimeType + "\r\n";
        out += "Content-Transfer-Encoding: base64\r\n";
        out += "Content-ID: <" + ids[i] + ">\r\n\r\n";
        out += Base64Lines(f.bytes ? std::string_view(*f.bytes) : std::string_view());
    }
    out += "--" + boundary + "--\r\n";
    WriteWholeFile(fileName, out);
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

void SavePage(const TKvWebBrowser& browser, const TKvPageFiles& files, const std::string& fileName, TKvSavedForm form)
{
    switch (form) {
    case TKvSavedForm::WebArchive:
        SaveWebArchive(browser, files, fileName);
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
