// System facilities the engine asks of the operating system: clock, zone offset, locale language,
// computer name, temporary directory, tick counts and the process-wide random generator.
// Tests may pin the clock, the zone offset and the locale; nothing else overrides them.
#pragma once

#include "KvSysUtils.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kv::sys {

// Local date and time now (pinnable for tests).
TDateTime Now();
// Offset of local time from UTC now in effect, in minutes east of UTC (pinnable for tests).
int UtcOffsetMinutes();
void PinClock(std::optional<TDateTime> localNow);
void PinUtcOffset(std::optional<int> minutesEast);

// The user locale's language as Windows language identifiers (primary language and sublanguage),
// read once from the POSIX locale: LC_ALL, then LC_MESSAGES / LC_CTYPE, then LANG.
struct LocaleLanguage {
    int primary = 0x09; // LANG_ENGLISH
    int sub = 0x01;     // SUBLANG_ENGLISH_US
};
LocaleLanguage UserLocaleLanguage();
// Maps a POSIX locale name such as "ru_RU.UTF-8" to the identifiers above.
LocaleLanguage LanguageFromLocaleName(const std::string& name);
void PinLocale(std::optional<std::string> localeName);

// The computer name, whole (gethostname); "localhost" when the system gives none.
std::string ComputerName();

// The temporary directory with a trailing "/": $TMPDIR when it names a directory, else /tmp/.
std::string TempPath();

// Milliseconds since an arbitrary start, as an unsigned 32-bit count.
uint32_t TickCount();
// High-resolution counter and its frequency (counts per second); false when unavailable.
bool PerformanceCounter(int64_t& count, int64_t& frequency);

// The process-wide uniform pseudo-random generator in [0, 1).
double Random();
void Randomize(uint64_t seed);

// Sleeps the calling thread.
void SleepMs(unsigned ms);

} // namespace kv::sys
