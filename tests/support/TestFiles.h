// Files in the tests: reading one whole (fixtures, what the program wrote, traces and logs) and a
// scratch folder that lives as long as the test needs it.
#pragma once

#include <string>

namespace kvtest {

// The file's bytes as they are; "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// A new empty folder under /tmp, removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    // Writes the bytes into a file of the folder and returns its path.
    std::string WriteFile(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

} // namespace kvtest
