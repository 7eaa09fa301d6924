#include "TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace kvtest {

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string CrLfLineEnds(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

std::string StoredMessage(const std::string& wire)
{
    std::string out;
    out.reserve(wire.size());
    size_t start = 0;
    while (start < wire.size()) {
        size_t end = wire.find("\r\n", start);
        end = end == std::string::npos ? wire.size() : end + 2;
        std::string_view line(wire.data() + start, end - start);
        if (line == ".\r\n")
            break;
        if (!line.empty() && line[0] == '.')
            line.remove_prefix(1);
        out.append(line);
        start = end;
    }
    return out;
}

std::string TempRoot()
{
    const char* dir = std::getenv("TMPDIR");
    std::error_code ec;
    if (dir && dir[0] == '/' && std::filesystem::is_directory(dir, ec))
        return dir;
    return "/tmp";
}

ScratchDir::ScratchDir()
{
    std::string pattern = TempRoot() + "/kv-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a scratch folder under " + TempRoot());
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::WriteFile(const std::string& name, const std::string& bytes) const
{
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

} // namespace kvtest
