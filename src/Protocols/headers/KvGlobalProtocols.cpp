#include "headers/KvGlobalProtocols.h"

#include "KvSystem.h"
#include "headers/KvCharsets.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using kv::TDateTime;

namespace {

// Takes the token up to the delimiter; the text keeps what follows it. Without the delimiter the
// whole text is the token.
std::string Fetch(std::string& text, std::string_view delimiter)
{
    size_t p = text.find(delimiter);
    std::string token;
    if (p == std::string::npos) {
        token.swap(text);
    } else {
        token = text.substr(0, p);
        text.erase(0, p + delimiter.size());
    }
    return token;
}

std::string Peek(const std::string& text, std::string_view delimiter)
{
    size_t p = text.find(delimiter);
    return p == std::string::npos ? text : text.substr(0, p);
}

// Day, month, year and time fields are 16-bit words where dates are read; anything beyond that is a
// failure of the whole parse, not a wrapped number.
int ReadWord(const std::string& token, int def)
{
    int v = kv::StrToIntDef(kv::Trim(token), def);
    if (v < 0 || v > 65535)
        throw EKvRangeError();
    return v;
}

int NameNumber(std::string_view text, const char* const* names, int count)
{
    std::string upper = kv::UpperCase(text);
    for (int i = 0; i < count; ++i)
        if (upper == names[i])
            return i + 1;
    return 0;
}

bool DirectoryExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string& TempDirectoryStorage()
{
    static std::string directory;
    return directory;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

// ---- Dates ---------------------------------------------------------------------------------------

int DayNameNumber(std::string_view text)
{
    static const char* const names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    return NameNumber(text, names, 7);
}

int MonthNameNumber(std::string_view text)
{
    static const char* const names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    return NameNumber(text, names, 12);
}

TDateTime ParseInternetDateTime(std::string& text)
{
    text = kv::Trim(text);
    if (text.empty())
        return 0;
    TDateTime result = 0;
    try {
        if (DayNameNumber(text.substr(0, 3)) != 0) {
            // "Sun,06 Nov 1994" reads like "Sun, 06 Nov 1994".
            if (text.size() >= 4 && text[3] == ',' && (text.size() < 5 || text[4] != ' '))
                text = text.substr(0, 4) + ' ' + text.substr(4);
            Fetch(text, " ");
            text = kv::TrimLeft(text);
        }

        // RFC 850 dates separate day, month and year with dashes.
        size_t dash = text.find('-');
        size_t space = text.find(' ');
        std::string_view sep = dash != std::string::npos && dash >= 1 && space != std::string::npos && dash < space
                                   ? std::string_view("-")
                                   : std::string_view(" ");

        int day = 0, month = 0;
        auto readDay = [&] {
            day = ReadWord(Fetch(text, sep), 1);
            text = kv::TrimLeft(text);
        };
        auto readMonth = [&] {
            month = MonthNameNumber(Fetch(text, sep));
            text = kv::TrimLeft(text);
        };
        if (MonthNameNumber(Peek(text, sep)) != 0) {
            // asctime puts the month first.
            readMonth();
            readDay();
        } else {
            readDay();
            readMonth();
        }

        std::string yearToken = Fetch(text, " ");
        int year = ReadWord(yearToken, 1900);
        if (year == 1900) {
            // asctime puts the year after the time: the token just taken is then the time.
            year = ReadWord(text, 1900);
            text = yearToken;
        }
        if (year < 80)
            year += 2000;
        else if (year < 100)
            year += 1900;
        result = kv::EncodeDate(year, month, day);

        bool am = false, pm = false;
        if (size_t p = text.find("AM"); p != std::string::npos) {
            am = true;
            text.erase(p);
        }
        if (size_t p = text.find("PM"); p != std::string::npos) {
            pm = true;
            text.erase(p);
        }

        if (text.find(':') != std::string::npos) {
            std::string time = Fetch(text, " ");
            int hours = ReadWord(Fetch(time, ":"), 0);
            int minutes = ReadWord(Fetch(time, ":"), 0);
            int seconds = ReadWord(time, 0);
            text = kv::TrimLeft(text);
            if (am) {
                if (hours == 12)
                    hours = 0;
            } else if (pm && hours < 12) {
                hours += 12;
            }
            result += kv::EncodeTime(hours, minutes, seconds, 0);
        }
        text = kv::TrimLeft(text);
    } catch (const EKvException&) {
        result = 0;
    }
    return result;
}

TDateTime ParseZoneOffset(std::string_view text)
{
    std::string s = kv::Trim(text).substr(0, 5);
    if (s.empty() || (s[0] != '-' && s[0] != '+'))
        return 0;
    try {
        int minutes = kv::StrToInt(kv::Copy(s, 4, 2));
        int hours = kv::StrToInt(kv::Copy(s, 2, 2));
        TDateTime offset = kv::EncodeTime(hours, minutes, 0, 0);
        return s[0] == '-' ? -offset : offset;
    } catch (const EKvException&) {
        return 0;
    }
}

TDateTime LocalUtcOffset()
{
    return kv::sys::UtcOffsetMinutes() / 1440.0;
}

TDateTime ZonedToLocalDateTime(std::string_view text)
{
    if (text.empty())
        return 0;
    std::string rest(text);
    TDateTime r = ParseInternetDateTime(rest);
    TDateTime offset = rest.size() >= 5 ? ParseZoneOffset(rest) : 0;
    return r - offset + LocalUtcOffset();
}

// ---- Lists ---------------------------------------------------------------------------------------

void SplitCommaList(TStringList& list, std::string_view text)
{
    list.Clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        int quotes = 0;
        for (; i < text.size(); ++i) {
            if (text[i] == '"')
                ++quotes;
            else if (text[i] == ',' && quotes != 1)
                break;
        }
        std::string item = kv::Trim(text.substr(start, i - start));
        if (!item.empty())
            list.Add(std::move(item));
        ++i; // past the comma
    }
}

// ---- Files ---------------------------------------------------------------------------------------

bool CopyFileNoOverwrite(const std::string& source, const std::string& destination)
{
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    // O_EXCL refuses an existing destination, a link included, so it is never touched.
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, buffer, size_t(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    if (close(out) != 0)
        ok = false;
    // A half-written copy would pass for the attachment; the file was ours, so it goes.
    if (!ok)
        unlink(destination.c_str());
    return ok;
}

std::string DefaultTempDirectory()
{
    // A relative TMPDIR would name a directory under the current one.
    std::string dir = kv::sys::TempPath();
    return !dir.empty() && dir.front() == '/' ? dir : std::string("/tmp/");
}

void InitializeProcessTempDirectory()
{
    std::string& dir = TempDirectoryStorage();
    if (dir.empty())
        dir = DefaultTempDirectory();
}

const std::string& ProcessTempDirectory()
{
    InitializeProcessTempDirectory();
    return TempDirectoryStorage();
}

namespace {

// How many names a new temporary file tries before the directory counts as full: with random
// numbers a taken name is a rare accident in a directory that is not under attack, and another
// user who fills a shared directory must not keep the reader trying for ever.
constexpr int kTempNameTries = 100;

// The directory and prefix of the names, with the extension's dot.
std::string TempNameBase(std::string_view directory, std::string_view prefix)
{
    // A directory that is not there means the temporary directory, never the current one: the
    // current directory may be anything (the user's documents, a shared folder), and received
    // data must not land there.
    std::string base(directory);
    if (base.empty() || !DirectoryExists(base)) {
        base = ProcessTempDirectory();
        if (base.empty() || !DirectoryExists(base))
            base = DefaultTempDirectory();
    }
    if (base.back() != '/')
        base += '/';
    base += prefix;
    return base;
}

// Creates the first free name that next() numbers, trying at most kTempNameTries of them.
template <class Next>
std::string CreateTempName(std::string_view directory, std::string_view prefix, std::string_view extension, int* fd,
                           Next&& next)
{
    std::string ext(extension);
    if (!ext.empty() && ext[0] != '.')
        ext = '.' + ext;
    const std::string base = TempNameBase(directory, prefix);
    for (int tries = 0; tries < kTempNameTries;) {
        std::string name = base + kv::IntToHex(next(), 8) + ext;
        // Choosing the name and creating the file is one step, so another process cannot slip a
        // file or a link in between.
        int f = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f >= 0) {
            if (fd)
                *fd = f;
            else
                close(f);
            return name;
        }
        if (errno == EINTR)
            continue;
        // A link planted under the name is taken like a file.
        if (errno != EEXIST && errno != ELOOP)
            kv::RaiseFileCreateError(name, errno);
        ++tries;
    }
    throw EKvFileError("Cannot create a temporary file in \"" + base.substr(0, base.rfind('/') + 1) +
                       "\": " + std::to_string(kTempNameTries) + " names tried were all taken.");
}

uint32_t RandomNameNumber()
{
    uint32_t n = 0;
    kv::sys::SystemRandomBytes(&n, sizeof n);
    return n;
}

} // namespace

std::string NextFreeTempName(std::string_view directory, std::string_view prefix, std::string_view extension,
                             uint32_t firstNumber, int* fd)
{
    uint64_t n = firstNumber;
    return CreateTempName(directory, prefix, extension, fd, [&n] {
        if (n > UINT32_MAX)
            throw EKvIntOverflow();
        return uint32_t(n++);
    });
}

std::string NextFreeTempName(std::string_view directory, std::string_view prefix, std::string_view extension)
{
    return CreateTempName(directory, prefix, extension, nullptr, RandomNameNumber);
}

std::string NewTempFileName(std::string_view directory)
{
    return NextFreeTempName(directory.empty() ? std::string_view(ProcessTempDirectory()) : directory, "Korv", ".tmp");
}

std::unique_ptr<TFileStream> NewTempFile(std::string_view directory)
{
    int fd = -1;
    std::string name = CreateTempName(directory.empty() ? std::string_view(ProcessTempDirectory()) : directory, "Korv",
                                      ".tmp", &fd, RandomNameNumber);
    return std::make_unique<TFileStream>(fd, name);
}

// ---- Header encoding helpers --------------------------------------------------------------------
uint16_t GetSystemCharsetIndex()
{
    // Windows primary language and sublanguage identifiers, as the platform reports them.
    const kv::sys::LocaleLanguage lang = kv::sys::UserLocaleLanguage();
    switch (lang.primary) {
    case 0x04:
        // Chinese: the simplified script is written on the mainland (0x02) and in Singapore (0x04);
        // Taiwan, Hong Kong and Macao write the traditional one.
        return lang.sub == 0x02 || lang.sub == 0x04 ? KvCharsetRowGB2312 : KvCharsetRowBig5;
    case 0x11: // Japanese
        return KvCharsetRowISO2022JP;
    case 0x12: // Korean
        return KvCharsetRowEUCKR;
    case 0x19: // Russian
        return KvCharsetRowKOI8R;
    case 0x22: // Ukrainian
        return KvCharsetRowWindows1251;
    default:
        return KvCharsetRowISO88591;
    }
}

bool IsLeadByte(uint8_t value)
{
    return kv::IsLeadByte(value);
}

std::string GetLocalComputerName()
{
    return kv::sys::ComputerName();
}

std::string RemoveHeaderParameter(std::string_view value, std::string_view name)
{
    const int match = kv::Pos(kv::UpperCase(name), kv::UpperCase(value));
    if (match == 0)
        return std::string(value);
    const size_t start = size_t(match - 1);
    std::string result(value.substr(0, start));
    bool quoted = false;
    for (size_t i = start; i < value.size(); ++i) {
        if (value[i] == '"') {
            quoted = !quoted;
        } else if (value[i] == ';' && !quoted) {
            result.append(value.substr(i + 1));
            return result;
        }
    }
    result = kv::Trim(result);
    if (!result.empty() && result.back() == ';')
        result.pop_back();
    return result;
}
