// The settings file may be edited by hand or cut short: reading any file never raises, and every
// value written reads back (without its outer blanks) from the file as the next start reads it.
// Input: the file's bytes up to the first NUL, then NUL-separated section, name, value triples.
#include "KvClasses.h"
#include "KvFuzzTarget.h"
#include "KvIniFile.h"
#include "KvSysUtils.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// The settings file lives in a folder of the process's own, which goes with it.
struct TempFolder {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv-fuzz-ini-" + std::to_string(::getpid()));
    const std::string file = (dir / "korvata.ini").string();
    TempFolder() { std::filesystem::create_directories(dir); }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const std::string& IniPath()
{
    static const TempFolder folder;
    return folder.file;
}

std::vector<std::string> SplitAtNul(std::string_view text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\0', start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

} // namespace

KV_FUZZ_TARGET(fuzz_ini_file)
{
    const auto parts = SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
    {
        std::ofstream out(IniPath(), std::ios::binary | std::ios::trunc);
        out << parts[0];
    }
    {
        kv::TIniFile ini(IniPath());
        TStringList idents;
        ini.ReadSection("OPTIONS", idents);
        for (int i = 0; i < idents.Count(); ++i)
            (void)ini.ReadString("OPTIONS", idents[i], "");
    }
    for (size_t i = 1; i + 2 < parts.size(); i += 3) {
        const std::string& section = parts[i];
        const std::string& ident = parts[i + 1];
        const std::string& value = parts[i + 2];
        try {
            kv::TIniFile ini(IniPath());
            ini.WriteString(section, ident, value);
        } catch (const EKvException&) {
            continue; // refused: a name or value that would break the file's lines
        }
        if (kv::Trim(section).empty() || kv::Trim(ident).empty())
            continue;
        kv::TIniFile reread(IniPath());
        if (reread.ReadString(section, ident, "\x01missing") != kv::Trim(value))
            std::abort();
    }
    return 0;
}
