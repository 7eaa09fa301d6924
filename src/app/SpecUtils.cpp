#include "SpecUtils.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

// Letters, digits, "-" and "_": none of them is a blank, a quote, a comment or section sign, an
// escape or a separator for any ini reader (the Windows profile calls, QSettings, configparser),
// so an encoded value always reads back as written.
const char* const SettingCodecTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace {

bool IsAddressChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

const std::array<int, 256>& DecodeTable()
{
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (int v = 0; v < 64; ++v)
            t[static_cast<unsigned char>(SettingCodecTable[v])] = v;
        return t;
    }();
    return table;
}

// Creates every missing directory of an absolute path, private to the user.
void MakePrivateDirs(const std::string& path)
{
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return;
        }
    }
}

// The settings directory holds the login and the password's key: one that group or others may
// enter is closed to them, when it is the user's own directory and not a link to somewhere else.
void TightenPrivateDir(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        (void)::fchmod(fd, 0700);
    ::close(fd);
}

std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return ".";
}

} // namespace

std::string GuessSmtpServer(std::string_view address)
{
    const auto at = address.find('@');
    if (at == std::string_view::npos)
        return {};
    return "smtp." + std::string(address.substr(at + 1));
}

bool IsAddressText(std::string_view text)
{
    for (char c : text)
        if (!IsAddressChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool IsValidAddress(std::string_view address)
{
    // RFC 5321 section 4.5.3.1.3: a path, the address in its angle brackets, holds 256 octets
    // at most. Checked first, so that an entry of megabytes is refused without a scan.
    if (address.size() + 2 > kMaxPathLength)
        return false;
    const auto at = address.find('@');
    if (at == std::string_view::npos)
        return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    // RFC 5321 sections 4.5.3.1.1 and 4.5.3.1.2: 64 octets of local part, 255 of domain.
    if (local.empty() || local.size() > kMaxLocalPartLength || domain.size() < 5 || domain.size() > kMaxDomainLength)
        return false;
    const auto dot = domain.find('.');
    // 1-based position of the first "." may be at most length - 2.
    if (dot == std::string_view::npos || dot + 1 > domain.size() - 2)
        return false;
    return IsAddressText(local) && IsAddressText(domain);
}

std::string EntryAddress(std::string_view entry)
{
    const auto bracket = entry.find('[');
    if (bracket == std::string_view::npos)
        return std::string(entry);
    return std::string(entry.substr(0, bracket));
}

std::string EntryName(std::string_view entry)
{
    const auto bracket = entry.find('[');
    if (bracket == std::string_view::npos)
        return {};
    // Everything after the "[" but the entry's last character, whatever that is.
    const std::size_t after = bracket + 1;
    if (entry.size() < after + 1)
        return {};
    return std::string(entry.substr(after, entry.size() - after - 1));
}

std::string WindowsDirectory()
{
    std::string base;
    // A relative XDG_CONFIG_HOME is to be ignored, as the base-directory convention says.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        base = xdg;
    else
        base = HomeDirectory() + "/.config";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string dir = (base == "/" ? std::string() : base) + "/korvata";
    if (dir.front() == '/') {
        MakePrivateDirs(dir);
        TightenPrivateDir(dir);
    }
    return dir;
}

std::string EncodeSetting(std::string_view text)
{
    std::string out;
    out.reserve((text.size() * 8 + 5) / 6);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : text) {
        acc = (acc << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += SettingCodecTable[acc >> bits];
            acc &= (1u << bits) - 1;
        }
    }
    if (bits > 0)
        out += SettingCodecTable[acc << (6 - bits)];
    return out;
}

std::string DecodeSetting(std::string_view encoded)
{
    const auto& table = DecodeTable();
    std::string out;
    out.reserve(encoded.size() * 6 / 8);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : encoded) {
        const int v = table[static_cast<unsigned char>(ch)];
        if (v < 0)
            break;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

} // namespace kv
