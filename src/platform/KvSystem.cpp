#include "KvSystem.h"

#include "KvExceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iconv.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kv::sys {

namespace {

std::mutex gPinMutex;
std::optional<TDateTime> gPinnedNow;
std::optional<int> gPinnedOffset;
std::optional<std::string> gPinnedLocale;
std::optional<std::string> gPinnedComputerName;
// Set while a clock of the caller's own stands in for the monotonic clock; read without the lock
// on every deadline, so that the system's clock costs no lock.
std::atomic<bool> gMonotonicPinned{false};
std::function<MonotonicClock::time_point()> gPinnedMonotonic;

std::tm LocalTmNow()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::mt19937_64& Generator()
{
    static std::mt19937_64 gen(0x4B6F7276ull);
    return gen;
}

std::string EnvOrEmpty(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace

TDateTime Now()
{
    {
        std::lock_guard<std::mutex> lock(gPinMutex);
        if (gPinnedNow)
            return *gPinnedNow;
    }
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
           EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec, ms);
}

int UtcOffsetMinutes()
{
    {
        std::lock_guard<std::mutex> lock(gPinMutex);
        if (gPinnedOffset)
            return *gPinnedOffset;
    }
    return int(LocalTmNow().tm_gmtoff / 60);
}

void PinClock(std::optional<TDateTime> localNow)
{
    std::lock_guard<std::mutex> lock(gPinMutex);
    gPinnedNow = localNow;
}

void PinUtcOffset(std::optional<int> minutesEast)
{
    std::lock_guard<std::mutex> lock(gPinMutex);
    gPinnedOffset = minutesEast;
}

LocaleLanguage LanguageFromLocaleName(const std::string& name)
{
    // Windows primary language identifiers of the languages the charset table tells apart.
    auto lang = LowerCase(name.substr(0, name.find_first_of("_.@")));
    std::string rest =
        name.find('_') == std::string::npos ? std::string() : UpperCase(name.substr(name.find('_') + 1, 2));
    LocaleLanguage r;
    if (lang == "ru") {
        r.primary = 0x19;
        r.sub = 0x01;
    } else if (lang == "uk") {
        r.primary = 0x22;
        r.sub = 0x01;
    } else if (lang == "zh") {
        r.primary = 0x04;
        // SUBLANG_CHINESE_SIMPLIFIED for the mainland and Singapore, traditional otherwise.
        if (rest == "CN")
            r.sub = 0x02;
        else if (rest == "SG")
            r.sub = 0x04;
        else if (rest == "HK")
            r.sub = 0x03;
        else if (rest == "MO")
            r.sub = 0x05;
        else
            r.sub = 0x01;
    } else if (lang == "ja") {
        r.primary = 0x11;
        r.sub = 0x01;
    } else if (lang == "ko") {
        r.primary = 0x12;
        r.sub = 0x01;
    }
    return r;
}

void PinLocale(std::optional<std::string> localeName)
{
    std::lock_guard<std::mutex> lock(gPinMutex);
    gPinnedLocale = std::move(localeName);
}

LocaleLanguage UserLocaleLanguage()
{
    {
        std::lock_guard<std::mutex> lock(gPinMutex);
        if (gPinnedLocale)
            return LanguageFromLocaleName(*gPinnedLocale);
    }
    // Read once: the locale the program started in stays in force, so that a letter's headers
    // never change language halfway through a run.
    static const LocaleLanguage fromEnvironment = [] {
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"}) {
            std::string v = EnvOrEmpty(var);
            if (!v.empty() && v != "C" && v != "POSIX")
                return LanguageFromLocaleName(v);
            if (!v.empty())
                break;
        }
        return LocaleLanguage{};
    }();
    return fromEnvironment;
}

std::string ComputerName()
{
    {
        std::lock_guard<std::mutex> lock(gPinMutex);
        if (gPinnedComputerName)
            return *gPinnedComputerName;
    }
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == 0)
        return "localhost";
    buf[sizeof(buf) - 1] = 0;
    return std::string(buf);
}

void PinComputerName(std::optional<std::string> name)
{
    std::lock_guard<std::mutex> lock(gPinMutex);
    gPinnedComputerName = std::move(name);
}

namespace {

using THostNameLookup = std::function<std::string(const std::string&)>;

// One name's lookup: the worker thread that runs it and every caller waiting for it share it.
struct TCanonicalNameLookup {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::string canonical;
};

std::mutex gLookupMutex;
std::map<std::string, std::shared_ptr<TCanonicalNameLookup>> gLookups;
THostNameLookup gPinnedLookup;

std::string ResolverCanonicalName(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list)
        return {};
    std::string canonical = list->ai_canonname ? list->ai_canonname : "";
    freeaddrinfo(list);
    return canonical;
}

// The lookup of the name, started on its worker thread when there is none yet. The thread holds
// only its own share of the lookup, so it may outlive every caller.
std::shared_ptr<TCanonicalNameLookup> StartLookup(const std::string& name)
{
    std::lock_guard<std::mutex> lock(gLookupMutex);
    std::shared_ptr<TCanonicalNameLookup>& slot = gLookups[name];
    if (slot)
        return slot;
    slot = std::make_shared<TCanonicalNameLookup>();
    THostNameLookup lookup = gPinnedLookup ? gPinnedLookup : THostNameLookup(ResolverCanonicalName);
    auto run = [shared = slot, lookup = std::move(lookup), name] {
        std::string canonical = lookup(name);
        std::lock_guard<std::mutex> done(shared->mutex);
        shared->canonical = std::move(canonical);
        shared->done = true;
        shared->ended.notify_all();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the name stays unknown, which the caller can live with.
        slot->done = true;
    }
    return slot;
}

} // namespace

std::optional<std::string> CanonicalHostName(const std::string& name, int waitMs,
                                             const std::function<void()>& whileWaiting)
{
    const std::shared_ptr<TCanonicalNameLookup> lookup = StartLookup(name);
    const MonotonicClock::time_point deadline = MonotonicNow() + std::chrono::milliseconds(std::max(waitMs, 0));
    std::unique_lock<std::mutex> lock(lookup->mutex);
    for (;;) {
        if (lookup->done)
            return lookup->canonical;
        if (MonotonicNow() >= deadline)
            return std::nullopt;
        lookup->ended.wait_for(lock, std::chrono::milliseconds(50));
        if (whileWaiting && !lookup->done) {
            lock.unlock();
            whileWaiting();
            lock.lock();
        }
    }
}

void PinHostNameLookup(std::function<std::string(const std::string&)> lookup)
{
    std::lock_guard<std::mutex> lock(gLookupMutex);
    gPinnedLookup = std::move(lookup);
    gLookups.clear();
}

std::string TempPath()
{
    std::string dir = EnvOrEmpty("TMPDIR");
    const bool ascii =
        std::all_of(dir.begin(), dir.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
    struct stat st {};
    if (dir.empty() || !ascii || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        dir = "/tmp";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

std::string ToSystemPath(std::string_view path)
{
    return Cp1251ToUtf8(path);
}

std::string FromSystemPath(std::string_view systemPath)
{
    return Utf8ToCp1251(systemPath);
}

bool TryFromSystemPath(std::string_view systemPath, std::string& path)
{
    if (!IsValidUtf8(systemPath))
        return false;
    std::string converted = Utf8ToCp1251(systemPath);
    // Every cp1251 byte has its character, so a name survives the way back exactly when the
    // code page holds all of it.
    if (Cp1251ToUtf8(converted) != systemPath)
        return false;
    path = std::move(converted);
    return true;
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(ToSystemPath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path)
{
    struct stat st {};
    return ::stat(ToSystemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::string& path)
{
    const int fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    const int64_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
    ::close(fd);
    return size;
}

int OpenFile(const std::string& path, int flags, unsigned mode)
{
    const std::string name = ToSystemPath(path);
    int fd;
    do
        fd = ::open(name.c_str(), flags | O_CLOEXEC, mode_t(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool DeleteFile(const std::string& path)
{
    return ::unlink(ToSystemPath(path).c_str()) == 0;
}

bool RenameFile(const std::string& from, const std::string& to)
{
    return ::rename(ToSystemPath(from).c_str(), ToSystemPath(to).c_str()) == 0;
}

namespace {

// strerror_r comes in two forms, the GNU one returning the text and the POSIX one filling the
// buffer; both are thread-safe, unlike strerror.
[[maybe_unused]] const char* ErrorTextOf(int rc, const char* buffer)
{
    return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*)
{
    return text;
}

} // namespace

std::string SystemErrorText(int err)
{
    char buffer[512] = {};
    const char* text = ErrorTextOf(strerror_r(err, buffer, sizeof buffer), buffer);
    if (!text || !*text)
        return "Unknown error " + std::to_string(err);
    return FromSystemText(text);
}

std::string FromSystemText(std::string_view text)
{
    // A text that is not UTF-8 came from a single-byte locale and is taken as it is.
    return IsValidUtf8(text) ? Utf8ToCp1251(text) : std::string(text);
}

MonotonicClock::time_point MonotonicNow()
{
    if (gMonotonicPinned.load(std::memory_order_acquire)) {
        // Called outside the lock: the caller's clock may be anything.
        std::function<MonotonicClock::time_point()> clock;
        {
            std::lock_guard<std::mutex> lock(gPinMutex);
            clock = gPinnedMonotonic;
        }
        if (clock)
            return clock();
    }
    return MonotonicClock::now();
}

void PinMonotonicClock(std::function<MonotonicClock::time_point()> clock)
{
    std::lock_guard<std::mutex> lock(gPinMutex);
    gPinnedMonotonic = std::move(clock);
    gMonotonicPinned.store(static_cast<bool>(gPinnedMonotonic), std::memory_order_release);
}

uint32_t TickCount()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool PerformanceCounter(int64_t& count, int64_t& frequency)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    count = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    frequency = 1000000000;
    return true;
}

namespace {

// The converters of one thread, opened on first use of a charset and kept: opening one loads the
// system's conversion module, which costs more than converting a header.
class TCharsetConverters {
public:
    ~TCharsetConverters()
    {
        for (auto& [name, cd] : open_)
            if (cd != iconv_t(-1))
                iconv_close(cd);
    }
    // The converter from the charset to UTF-8; iconv_t(-1) for one the system does not know.
    iconv_t To8(const std::string& charset)
    {
        if (auto it = open_.find(charset); it != open_.end())
            return it->second;
        // Names come from received mail: a sender must not fill the table without end.
        if (open_.size() >= 64) {
            for (auto& [name, cd] : open_)
                if (cd != iconv_t(-1))
                    iconv_close(cd);
            open_.clear();
        }
        const iconv_t cd = iconv_open("UTF-8", charset.c_str());
        open_.emplace(charset, cd);
        return cd;
    }

private:
    std::map<std::string, iconv_t> open_;
};

// A MIME charset name as the system's converter takes it: without an RFC 2231 language suffix
// ("utf-8*ru", section 5), and only names made of the characters charset names use, so that no
// suffix of the converter's own ("//TRANSLIT") can ride in on a received name.
bool CharsetNameForSystem(std::string_view charset, std::string& name)
{
    charset = charset.substr(0, charset.find('*'));
    while (!charset.empty() && static_cast<unsigned char>(charset.front()) <= 32)
        charset.remove_prefix(1);
    while (!charset.empty() && static_cast<unsigned char>(charset.back()) <= 32)
        charset.remove_suffix(1);
    if (charset.empty() || charset.size() > 40)
        return false;
    for (char c : charset)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("-_.:+()", c) != nullptr))
            return false;
    name.assign(charset);
    return true;
}

} // namespace

bool CharsetToAnsi(std::string_view charset, std::string_view bytes, std::string& out, char replacement)
{
    std::string name;
    if (!CharsetNameForSystem(charset, name))
        return false;
    if (SameText(name, "windows-1251") || SameText(name, "cp1251") || SameText(name, "x-cp1251")) {
        out.assign(bytes);
        return true;
    }
    if (SameText(name, "utf-8") || SameText(name, "utf8")) {
        out = Utf8ToCp1251(bytes, replacement);
        return true;
    }
    const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii && (SameText(name, "us-ascii") || SameText(name, "ascii"))) {
        out.assign(bytes);
        return true;
    }
    static thread_local TCharsetConverters converters;
    const iconv_t cd = converters.To8(name);
    if (cd == iconv_t(-1))
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string utf8;
    utf8.reserve(bytes.size() * 2 + 16);
    char block[1024];
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    // U+FFFD: what cp1251 lacks, so it becomes the replacement below.
    static constexpr std::string_view kBad = "\xEF\xBF\xBD";
    while (inLeft > 0) {
        char* o = block;
        size_t oLeft = sizeof block;
        const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        utf8.append(block, size_t(o - block));
        if (r != size_t(-1) || errno == E2BIG)
            continue;
        // A byte the charset does not hold: one replacement, and the conversion goes on after
        // it. A sequence cut off at the end: one replacement for it.
        utf8.append(kBad);
        if (errno != EILSEQ)
            break;
        ++in;
        --inLeft;
    }
    out = Utf8ToCp1251(utf8, replacement);
    return true;
}

void SystemRandomBytes(void* buffer, size_t count)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t n = getrandom(p, count, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EKvException("The system's random source failed: " + SystemErrorText(errno));
        }
        p += n;
        count -= size_t(n);
    }
}

double Random()
{
    // 53 random bits: uniform in [0, 1) and never 1.0.
    return double(Generator()() >> 11) * (1.0 / 9007199254740992.0);
}

void Randomize(uint64_t seed)
{
    Generator().seed(seed);
}

void SleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace kv::sys
