// Files in the tests: reading one whole (fixtures, what the program wrote, traces and logs) and a
// scratch folder that lives as long as the test needs it.
#pragma once

#include <string>

namespace kvtest {

// The file's bytes as they are; "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Received messages: the fixtures keep LF line ends to stay readable, the wire has CR LF (an LF
// that has its CR already keeps it).
std::string CrLfLineEnds(const std::string& text);
// A message as the wire carries it (CR LF, stuffed dots, the final "." line) as a server stores
// it: the "." line and what follows it gone, the stuffed dots taken out.
std::string StoredMessage(const std::string& wire);

// Where the tests make their temporary folders: $TMPDIR when it names a directory by an absolute
// path, else /tmp. Every test makes its own folder there and removes it.
std::string TempRoot();

// A new empty folder under TempRoot(), removed with everything in it when the object goes.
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
