// System facilities the engine asks of the operating system: clock, zone offset, locale language,
// computer name, temporary directory, tick counts and the process-wide random generator.
// Tests may pin the clock, the zone offset, the locale and the computer name, put a lookup of their
// own under the host's canonical name and a monotonic clock of their own under the network waits;
// nothing else overrides them.
#pragma once

#include "KvSysUtils.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The computer name, whole (gethostname); "localhost" when the system gives none (pinnable for
// tests; an empty optional gives the system's name back).
std::string ComputerName();
void PinComputerName(std::optional<std::string> name);

// The canonical name that the resolver gives for a host name (getaddrinfo with AI_CANONNAME: the
// hosts file, then the name servers, as nsswitch.conf orders them); "" when it gives none. The
// resolver blocks for as long as it takes, which is seconds for one whose name servers do not
// answer, so the lookup runs on a worker thread of its own, once per name for the life of the
// process (a machine's name does not change under a running program). The call waits for the
// answer at most waitMs (0: only starts the lookup), calling whileWaiting between slices of at
// most 50 ms, and gives nullopt when the answer has not come by then; a later call gets it once
// it has. The wait runs on MonotonicNow.
std::optional<std::string> CanonicalHostName(const std::string& name, int waitMs,
                                             const std::function<void()>& whileWaiting = {});
// A lookup of the caller's own in place of the resolver's for CanonicalHostName, run on the
// worker thread as the resolver is; an empty function puts the resolver back. Either way every
// answer kept so far is forgotten.
void PinHostNameLookup(std::function<std::string(const std::string&)> lookup);

// The temporary directory with a trailing "/": $TMPDIR when it names a directory and is plain
// ASCII, else /tmp/. An ASCII name is the same bytes as program text and as a system name, so
// every caller finds the directory, whether it converts the name or hands it down unchanged.
std::string TempPath();

// ---- The file system's border -------------------------------------------------------------
// Paths inside the program are text in its code page (cp1251); the file system names files in
// UTF-8. The calls below take program text and convert at the system call; names that come back
// from the system are converted with FromSystemPath or TryFromSystemPath.
std::string ToSystemPath(std::string_view path);
// Characters the program's code page lacks become "?".
std::string FromSystemPath(std::string_view systemPath);
// False when the name is not UTF-8 or holds a character the program's code page lacks: such a
// file cannot be named inside the program, so it must be refused aloud, never used as "?".
bool TryFromSystemPath(std::string_view systemPath, std::string& path);

// A file (anything but a directory) exists at the path.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// The size of a regular file; -1 when it cannot be opened or is no regular file. The open does
// not block, so a named pipe cannot hang the caller.
int64_t FileSize(const std::string& path);
// open(2) of a program-text path, close-on-exec; -1 with errno set on failure.
int OpenFile(const std::string& path, int flags, unsigned mode = 0);
bool DeleteFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);

// ---- Texts of the system ------------------------------------------------------------------
// The reason for an errno value in the user's language, as program text.
std::string SystemErrorText(int err);
// A text the system gave in the locale's encoding (UTF-8 on current desktops) as program text.
std::string FromSystemText(std::string_view text);

// The monotonic clock that every network wait measures its deadline on; a change of the wall
// clock never moves it.
using MonotonicClock = std::chrono::steady_clock;
MonotonicClock::time_point MonotonicNow();
// A clock of the caller's own in place of the system's for MonotonicNow, so that a test checks a
// wait's bound in its own time rather than in the time a busy scheduler leaves it; an empty
// function puts the system's clock back. The clock may be asked from any thread.
void PinMonotonicClock(std::function<MonotonicClock::time_point()> clock);

// Milliseconds since an arbitrary start, as an unsigned 32-bit count.
uint32_t TickCount();
// High-resolution counter and its frequency (counts per second); false when unavailable.
bool PerformanceCounter(int64_t& count, int64_t& frequency);

// ---- Character sets of received text -----------------------------------------------------
// Converts bytes in a MIME charset ("UTF-8", "KOI8-R", "ISO-8859-5", "windows-1252", and whatever
// else the system's converter knows) to program text (cp1251). A character that cp1251 lacks, and
// a byte sequence that the charset does not hold, becomes the replacement. Returns false, and
// leaves out as it was, for a charset the system does not know (or a name that is no charset
// name); the caller then keeps the text as it stands.
bool CharsetToAnsi(std::string_view charset, std::string_view bytes, std::string& out, char replacement = '?');

// Fills the buffer from the system's random source (getrandom); raises EKvException when the
// system gives none.
void SystemRandomBytes(void* buffer, size_t count);

// The process-wide uniform pseudo-random generator in [0, 1).
double Random();
void Randomize(uint64_t seed);

// Sleeps the calling thread.
void SleepMs(unsigned ms);

} // namespace kv::sys
