#include "TestFiles.h"

#include <fstream>
#include <sstream>

namespace kvtest {

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace kvtest
