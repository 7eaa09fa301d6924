// Reading a file whole in the tests: fixtures, what the program wrote, traces and logs.
#pragma once

#include <string>

namespace kvtest {

// The file's bytes as they are; "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);

} // namespace kvtest
