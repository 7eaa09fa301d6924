#include "KvSystem.h"

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kv::sys {

namespace {

std::mutex gPinMutex;
std::optional<TDateTime> gPinnedNow;
std::optional<int> gPinnedOffset;
std::optional<std::string> gPinnedLocale;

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
    std::string rest = name.find('_') == std::string::npos ? std::string() : UpperCase(name.substr(name.find('_') + 1, 2));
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
    // Read once: the locale of the program's start stays in force, as on the original platform.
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
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == 0)
        return "localhost";
    buf[sizeof(buf) - 1] = 0;
    return std::string(buf);
}

std::string TempPath()
{
    std::string dir = EnvOrEmpty("TMPDIR");
    struct stat st{};
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        dir = "/tmp";
    if (dir.back() != '/')
        dir += '/';
    return dir;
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

double Random()
{
    // 53 random bits: uniform in [0, 1) and never 1.0.
    return double(Generator()() >> 11) * (1.0 / 9007199254740992.0);
}

void Randomize(uint64_t seed) { Generator().seed(seed); }

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace kv::sys
