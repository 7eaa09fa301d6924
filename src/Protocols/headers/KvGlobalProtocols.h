// Protocol text routines of the engine's reading side: Internet date-time texts, comma lists, and
// the temporary files that received attachments are saved into.
#pragma once

#include "KvClasses.h"
#include "KvExceptions.h"
#include "KvStreams.h"
#include "KvSysUtils.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

KV_DECLARE_EXCEPTION(EKvFailedToRetreiveTimeZoneInfo, EKvException,
                     "Failed attempting to retrieve time zone information.");

// ---- Dates ---------------------------------------------------------------------------------------
// Reads the date and time from the front of an RFC 822/5322, RFC 850 or asctime text. The text keeps
// what was not read (the zone part, left-trimmed). Never fails: an unreadable date gives 0.
kv::TDateTime ParseInternetDateTime(std::string& text);
// 1 ("SUN") .. 7 ("SAT"), matched whole after upper-casing; 0 for anything else.
int DayNameNumber(std::string_view text);
// 1 ("JAN") .. 12 ("DEC"), matched whole after upper-casing; 0 for anything else.
int MonthNameNumber(std::string_view text);
// The offset of a numeric zone ("+hhmm" / "-hhmm") as a fraction of a day; 0 for anything else.
kv::TDateTime ParseZoneOffset(std::string_view text);
// The local time zone's offset from UTC now in effect, as a fraction of a day (east positive).
kv::TDateTime LocalUtcOffset();
// The date and time of a zoned text in local time; 0 for an empty text. The offset in force now is
// used for every date.
kv::TDateTime ZonedToLocalDateTime(std::string_view text);

// ---- Lists ---------------------------------------------------------------------------------------
// Empties the list and adds the trimmed, non-empty comma-separated items of the text. The first
// quoted stretch of an item protects its commas; the quotes stay in the item.
void SplitCommaList(TStringList& list, std::string_view text);

// ---- Files ---------------------------------------------------------------------------------------
// Copies a file; false when the destination exists (it is never touched) or the copy fails.
bool CopyFileNoOverwrite(const std::string& source, const std::string& destination);
// The system's temporary directory with a trailing "/".
std::string DefaultTempDirectory();
// The process-wide default temporary directory, read once at engine start-up.
const std::string& ProcessTempDirectory();
// Reads the default temporary directory when that has not happened yet.
void InitializeProcessTempDirectory();

// Creates a new, empty temporary file "<directory>/Korv<8 hex digits>.tmp" (the default directory
// when the given one is empty or does not exist, never the current directory) and returns its path.
// The digits come from the system's random source, so nobody can take the names ahead. The file
// is created exclusively with mode 0600 and never through a link, so nothing planted in a shared
// directory can receive the data. Raises EKvFileError when the directory refuses the file, or when
// a bounded number of names tried were all taken (a full or hostile directory).
std::string NewTempFileName(std::string_view directory);
// The same, handing back the file open for writing, so no other path to it is ever opened.
std::unique_ptr<TFileStream> NewTempFile(std::string_view directory);
// The naming loop behind NewTempFileName, with random numbers; an empty or missing directory
// means the default one, as for NewTempFileName.
std::string NextFreeTempName(std::string_view directory, std::string_view prefix, std::string_view extension);
// The same loop numbering from a given start, one number up per taken name, with the created
// file's descriptor (the caller owns it) when fd is not null. EKvIntOverflow past FFFFFFFF.
std::string NextFreeTempName(std::string_view directory, std::string_view prefix, std::string_view extension,
                             uint32_t firstNumber, int* fd = nullptr);

// ---- Header encoding helpers --------------------------------------------------------------------
// The row of CharsetNames (KvCharsets.h) that the user locale's language chooses by default:
// Chinese simplified GB2312, other Chinese Big5, Japanese ISO-2022-JP, Korean csEUCKR, Russian
// KOI8-R, Ukrainian windows-1251, anything else ISO-8859-1.
uint16_t GetSystemCharsetIndex();

// True for a lead byte of a double-byte character of the program's code page; the code page is
// single-byte, so never.
bool IsLeadByte(uint8_t value);

// The computer name, whole, as the system reports it.
std::string GetLocalComputerName();

// The value without the first parameter that the name matches (without regard to case, anywhere in
// the value): the text from the match to the next ";" outside double quotes, that ";" included; with
// no ";" after it the rest of the value goes and the remainder is trimmed and loses a trailing ";".
std::string RemoveHeaderParameter(std::string_view value, std::string_view name);
