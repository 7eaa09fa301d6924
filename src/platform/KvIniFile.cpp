#include "KvIniFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "KvClasses.h"
#include "KvDirLock.h"
#include "KvSysUtils.h"

namespace kv {

namespace {

// A temporary copy is named after the file: "korvata.ini" + this + six characters of mkstemp.
constexpr std::string_view kTempInfix = ".tmp-";

bool ValidIdent(std::string_view s)
{
    if (s.empty() || s.front() == '[' || s.front() == ';')
        return false;
    return s.find_first_of("=\r\n") == std::string_view::npos && Trim(s) == s;
}

bool ValidValue(std::string_view s)
{
    return s.find_first_of("\r\n") == std::string_view::npos;
}

bool ValidSectionName(std::string_view s)
{
    return !s.empty() && s.find_first_of("]\r\n") == std::string_view::npos && Trim(s) == s;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName))
{
    Load();
}

TIniFile::~TIniFile()
{
    if (updateDepth_ > 0 && dirty_) {
        try {
            Flush();
        } catch (...) {
            // A destructor has no one to tell; the previous file stays whole.
        }
    }
}

void TIniFile::Load()
{
    // Only a regular file is read: a FIFO or a device standing in its place would hold the
    // program at start. A link to a file is followed for reading; a save replaces the link.
    const int fd = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st {};
    std::string data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data.append(buf, size_t(n));
        }
    }
    ::close(fd);

    Section* current = nullptr;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = data.size();
        std::string line = data.substr(pos, end - pos);
        pos = end;
        if (pos < data.size() && data[pos] == '\r')
            ++pos;
        if (pos < data.size() && data[pos] == '\n')
            ++pos;

        const std::string trimmed = Trim(line);
        if (!trimmed.empty() && trimmed.front() == '[') {
            const size_t close = trimmed.find(']');
            const std::string name =
                Trim(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            sections_.push_back({name, {}});
            current = &sections_.back();
            continue;
        }
        Line l{std::move(line), {}};
        if (current) {
            const size_t eq = l.text.find('=');
            if (!trimmed.empty() && trimmed.front() != ';' && eq != std::string::npos)
                l.ident = Trim(std::string_view(l.text).substr(0, eq));
            current->lines.push_back(std::move(l));
        } else {
            preamble_.push_back(std::move(l.text));
        }
    }
}

// The profile functions take the first of sections, and of keys, that share a name.
const TIniFile::Section* TIniFile::FindSection(std::string_view name) const
{
    for (const Section& s : sections_)
        if (AnsiSameText(s.name, name))
            return &s;
    return nullptr;
}

TIniFile::Section* TIniFile::FindSection(std::string_view name)
{
    return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

std::string TIniFile::ReadString(std::string_view section, std::string_view ident, std::string_view def) const
{
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines)
            if (!l.ident.empty() && AnsiSameText(l.ident, ident))
                return Trim(std::string_view(l.text).substr(l.text.find('=') + 1));
    return std::string(def);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view ident, int def) const
{
    const std::string s = ReadString(section, ident, "");
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        long long v = 0;
        for (size_t i = 2; i < s.size(); ++i) {
            const char c = s[i];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return def;
            v = v * 16 + d;
            if (v > 0xFFFFFFFFLL)
                return def;
        }
        return int(static_cast<unsigned int>(v));
    }
    int v = 0;
    return TryStrToInt(s, v) ? v : def;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view ident, bool def) const
{
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(std::string_view section) const
{
    return FindSection(section) != nullptr;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view ident) const
{
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines)
            if (!l.ident.empty() && AnsiSameText(l.ident, ident))
                return true;
    return false;
}

void TIniFile::ReadSection(std::string_view section, TStringList& idents) const
{
    idents.Clear();
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines)
            if (!l.ident.empty())
                idents.Add(l.ident);
}

void TIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value)
{
    if (!ValidSectionName(section) || !ValidIdent(ident) || !ValidValue(value))
        RaiseWriteError();
    Section* s = FindSection(section);
    if (!s) {
        sections_.push_back({std::string(section), {}});
        s = &sections_.back();
    }
    const std::string text = std::string(ident) + "=" + std::string(value);
    bool found = false;
    for (Line& l : s->lines)
        if (!l.ident.empty() && AnsiSameText(l.ident, ident)) {
            l.text = l.ident + "=" + std::string(value); // the key keeps its spelling
            found = true;
            break;
        }
    if (!found) {
        // After the section's last non-blank line, so the blank line before the next section stays.
        size_t at = s->lines.size();
        while (at > 0 && Trim(s->lines[at - 1].text).empty())
            --at;
        s->lines.insert(s->lines.begin() + std::ptrdiff_t(at), Line{text, std::string(ident)});
    }
    Changed();
}

void TIniFile::WriteInteger(std::string_view section, std::string_view ident, int value)
{
    WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view ident, bool value)
{
    WriteString(section, ident, value ? "1" : "0");
}

void TIniFile::EraseSection(std::string_view section)
{
    bool any = false;
    for (auto it = sections_.begin(); it != sections_.end();)
        if (AnsiSameText(it->name, section)) {
            it = sections_.erase(it);
            any = true;
        } else {
            ++it;
        }
    if (any)
        Changed();
}

void TIniFile::DeleteKey(std::string_view section, std::string_view ident)
{
    Section* s = FindSection(section);
    if (!s)
        return;
    // Every line of the key: a second one would otherwise come to light as its value.
    const auto before = s->lines.size();
    std::erase_if(s->lines, [&](const Line& l) { return !l.ident.empty() && AnsiSameText(l.ident, ident); });
    if (s->lines.size() != before)
        Changed();
}

void TIniFile::EndUpdate()
{
    if (updateDepth_ == 0)
        return;
    if (--updateDepth_ == 0 && dirty_)
        Flush();
}

void TIniFile::Changed()
{
    dirty_ = true;
    if (updateDepth_ == 0)
        Flush();
}

void TIniFile::RaiseWriteError() const
{
    throw EKvIniFileException("Unable to write to " + fileName_);
}

void TIniFile::Flush()
{
    std::string out;
    for (const std::string& l : preamble_)
        out += l + "\r\n";
    for (const Section& s : sections_) {
        out += "[" + s.name + "]\r\n";
        for (const Line& l : s.lines)
            out += l.text + "\r\n";
    }

    const std::string dir = detail::DirName(fileName_);
    const std::string tempPrefix = detail::BaseName(fileName_) + std::string(kTempInfix);
    detail::TDirLock lock(dir);
    if (lock.Fd() < 0)
        RaiseWriteError();

    // The new file takes the permissions of the file it replaces, looked at without following a
    // link: a link (or anything that is not a regular file) gives way to a regular file that is
    // the user's alone, as a new one is, since it holds logins and server names. The target of a
    // link is never written, nor its permissions copied.
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat st {};
    if (::lstat(fileName_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0777;

    std::string tmp = (dir == "/" ? std::string() : dir) + "/" + tempPrefix + "XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        RaiseWriteError();
    // Copies left by an instance that was killed during a save: with the lock held, none of them
    // belongs to a save in progress.
    if (lock.Locked())
        detail::RemoveStaleTemporaries(lock.Fd(), tempPrefix, detail::BaseName(tmp));
    const bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, out) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), fileName_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        RaiseWriteError();
    }
    // The rename itself is kept only once the directory is on disk.
    if (!lock.Sync())
        RaiseWriteError();
    dirty_ = false;
}

} // namespace kv
