#include "KvIniFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Trimming would leave nothing: a blank line.
bool IsBlankLine(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; });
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
        data.reserve(size_t(st.st_size));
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

    // Room for every line at once: a section of a million keys is not built by doubling.
    // Lines end at CR LF, LF or a lone CR, as the loop below splits them.
    size_t linesLeft = 1;
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] == '\n' || (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')))
            ++linesLeft;
    Section* current = nullptr;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = data.size();
        const std::string_view line = std::string_view(data).substr(pos, end - pos);
        pos = end;
        if (pos < data.size() && data[pos] == '\r')
            ++pos;
        if (pos < data.size() && data[pos] == '\n')
            ++pos;
        --linesLeft;

        const std::string_view trimmed = TrimView(line);
        if (!trimmed.empty() && trimmed.front() == '[') {
            const size_t close = trimmed.find(']');
            current = &AddSection(
                std::string(TrimView(trimmed.substr(1, close == std::string_view::npos ? close : close - 1))));
            current->Reserve(linesLeft);
            continue;
        }
        if (!current) {
            preamble_.emplace_back(line);
            continue;
        }
        Line l{std::string(line)};
        const size_t eq = line.find('=');
        if (!trimmed.empty() && trimmed.front() != ';' && eq != std::string_view::npos) {
            const std::string_view ident = TrimView(line.substr(0, eq));
            l.identAt = uint32_t(ident.data() - line.data());
            l.identLength = uint32_t(ident.size());
        }
        current->Append(std::move(l));
    }
}

std::string TIniFile::Folded(std::string_view name)
{
    // Equal folded names are exactly the names that AnsiSameText takes for the same.
    return AnsiLowerCase(name);
}

namespace {

// Each byte as AnsiSameText compares it: equal folded names are exactly the names it takes for
// the same.
const std::array<unsigned char, 256>& FoldTable()
{
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t{};
        for (int b = 0; b < 256; ++b)
            t[size_t(b)] = static_cast<unsigned char>(AnsiLowerCase(std::string(1, char(b)))[0]);
        return t;
    }();
    return table;
}

size_t FoldedHash(std::string_view s)
{
    const auto& fold = FoldTable();
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (const char c : s)
        h = (h ^ fold[static_cast<unsigned char>(c)]) * 1099511628211ull;
    return size_t(h ^ (h >> 29));
}

bool FoldedEqual(std::string_view a, std::string_view b)
{
    const auto& fold = FoldTable();
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold[static_cast<unsigned char>(a[i])] != fold[static_cast<unsigned char>(b[i])])
            return false;
    return true;
}

} // namespace

void TIniFile::Section::Reserve(size_t lineCount)
{
    lines.reserve(lineCount);
    // Room for that many keys at a load of three quarters at most.
    size_t slotCount = 16;
    while (slotCount * 3 < lineCount * 4)
        slotCount *= 2;
    if (slotCount > keySlots.size())
        Rehash(slotCount);
}

void TIniFile::Section::Rehash(size_t slotCount)
{
    std::vector<uint32_t> old(slotCount, kNoLine);
    old.swap(keySlots);
    usedSlots = 0;
    const size_t mask = keySlots.size() - 1;
    for (const uint32_t line : old) {
        if (line >= kGone)
            continue;
        size_t i = FoldedHash(lines[line].Ident()) & mask;
        while (keySlots[i] != kNoLine)
            i = (i + 1) & mask;
        keySlots[i] = line;
        ++usedSlots;
    }
}

size_t TIniFile::Section::SlotOf(std::string_view ident) const
{
    const size_t mask = keySlots.size() - 1;
    for (size_t i = FoldedHash(ident) & mask;; i = (i + 1) & mask) {
        const uint32_t line = keySlots[i];
        if (line == kNoLine || (line != kGone && FoldedEqual(lines[line].Ident(), ident)))
            return i;
    }
}

uint32_t TIniFile::Section::Find(std::string_view ident) const
{
    if (keySlots.empty())
        return kNoLine;
    const uint32_t line = keySlots[SlotOf(ident)];
    return line == kGone ? kNoLine : line;
}

size_t TIniFile::Section::PlaceFor(std::string_view ident)
{
    // Rebuilt when it would be more than three quarters full, the keySlots of deleted keys counted,
    // to a quarter or more of room for what it holds.
    if ((usedSlots + 1) * 4 > keySlots.size() * 3) {
        size_t live = 0;
        for (const uint32_t l : keySlots)
            live += l < kGone ? 1 : 0;
        size_t slotCount = 16;
        while (slotCount * 3 < (live + 1) * 8)
            slotCount *= 2;
        Rehash(slotCount);
    }
    return SlotOf(ident);
}

void TIniFile::Section::AddKey(uint32_t line)
{
    const size_t slot = PlaceFor(lines[line].Ident());
    keySlots[slot] = line;
    ++usedSlots;
    lines[line].last = line;
}

void TIniFile::Section::Append(Line line)
{
    const auto at = uint32_t(lines.size());
    line.next = line.last = kNoLine;
    const bool blank = IsBlankLine(line.text);
    lines.push_back(std::move(line));
    if (lines.back().identLength > 0) {
        const size_t slot = PlaceFor(lines.back().Ident());
        if (const uint32_t first = keySlots[slot]; first == kNoLine) {
            keySlots[slot] = at;
            ++usedSlots;
            lines.back().last = at;
        } else {
            lines[lines[first].last].next = at;
            lines[first].last = at;
        }
    }
    if (!blank)
        insertAt = size_t(at) + 1;
}

bool TIniFile::Section::DeleteKey(std::string_view ident)
{
    if (keySlots.empty())
        return false;
    const size_t slot = SlotOf(ident);
    const uint32_t first = keySlots[slot];
    if (first == kNoLine)
        return false;
    // Every line of the key: a second one would otherwise come to light as its value.
    for (uint32_t i = first; i != kNoLine; i = lines[i].next) {
        lines[i].deleted = true;
        ++deleted;
        if (size_t(i) + 1 == insertAt)
            insertAt = kNone;
    }
    keySlots[slot] = kGone;
    // The lines go when they are half the section, so deleting a long list stays linear.
    if (deleted * 2 > lines.size())
        Compact();
    return true;
}

size_t TIniFile::Section::InsertPosition()
{
    if (insertAt == kNone) {
        insertAt = lines.size();
        while (insertAt > 0 && (lines[insertAt - 1].deleted || IsBlankLine(lines[insertAt - 1].text)))
            --insertAt;
    }
    return insertAt;
}

void TIniFile::Section::Compact()
{
    std::vector<Line> kept;
    kept.swap(lines);
    keySlots.clear();
    usedSlots = 0;
    deleted = 0;
    insertAt = 0;
    Reserve(kept.size());
    for (Line& l : kept)
        if (!l.deleted)
            Append(std::move(l));
}

TIniFile::Section& TIniFile::AddSection(std::string name)
{
    // The first of sections that share a name is the one read and written.
    sectionIndex_.try_emplace(Folded(name), sections_.size());
    sections_.emplace_back().name = std::move(name);
    return sections_.back();
}

// The profile functions take the first of sections, and of keys, that share a name.
const TIniFile::Section* TIniFile::FindSection(std::string_view name) const
{
    const auto it = sectionIndex_.find(Folded(name));
    return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

TIniFile::Section* TIniFile::FindSection(std::string_view name)
{
    return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

std::string TIniFile::ReadString(std::string_view section, std::string_view ident, std::string_view def) const
{
    if (const Section* s = FindSection(section))
        if (const uint32_t l = s->Find(ident); l != kNoLine)
            return Trim(std::string_view(s->lines[l].text).substr(s->lines[l].text.find('=') + 1));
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
    const Section* s = FindSection(section);
    return s && s->Find(ident) != kNoLine;
}

void TIniFile::ReadSection(std::string_view section, TStringList& idents) const
{
    idents.Clear();
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines)
            if (l.identLength > 0 && !l.deleted)
                idents.Add(std::string(l.Ident()));
}

void TIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value)
{
    if (!ValidSectionName(section) || !ValidIdent(ident) || !ValidValue(value))
        RaiseWriteError();
    Section* s = FindSection(section);
    if (!s)
        s = &AddSection(std::string(section));
    if (const uint32_t at = s->Find(ident); at != kNoLine) {
        Line& l = s->lines[at];
        l.text = std::string(l.Ident()).append("=").append(value); // the key keeps its spelling
        l.identAt = 0;
    } else {
        // After the section's last non-blank line, so the blank line before the next section
        // stays. Only blank and deleted lines follow there, and no key points at those.
        const size_t pos = s->InsertPosition();
        Line l{std::string(ident).append("=").append(value), 0, uint32_t(ident.size())};
        s->lines.insert(s->lines.begin() + std::ptrdiff_t(pos), std::move(l));
        s->AddKey(uint32_t(pos));
        s->insertAt = pos + 1;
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
    const auto before = sections_.size();
    std::erase_if(sections_, [&](const Section& s) { return AnsiSameText(s.name, section); });
    if (sections_.size() == before)
        return;
    sectionIndex_.clear();
    for (size_t i = 0; i < sections_.size(); ++i)
        sectionIndex_.try_emplace(Folded(sections_[i].name), i);
    Changed();
}

void TIniFile::DeleteKey(std::string_view section, std::string_view ident)
{
    Section* s = FindSection(section);
    if (s && s->DeleteKey(ident))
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
    size_t size = 0;
    for (const std::string& l : preamble_)
        size += l.size() + 2;
    for (const Section& s : sections_) {
        size += s.name.size() + 4;
        for (const Line& l : s.lines)
            size += l.text.size() + 2;
    }
    std::string out;
    out.reserve(size);
    for (const std::string& l : preamble_)
        out.append(l).append("\r\n");
    for (const Section& s : sections_) {
        out.append("[").append(s.name).append("]\r\n");
        for (const Line& l : s.lines)
            if (!l.deleted)
                out.append(l.text).append("\r\n");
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
