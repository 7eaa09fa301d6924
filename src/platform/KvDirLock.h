// What the settings file and the key file share when they replace a file in the settings
// directory: the directory held open, so that it can be synced after a rename, and an advisory
// lock on it that every instance of the program takes while it replaces one of its files there.
// Under the lock a temporary file of ours that lies in the directory is known to be a leftover of
// an instance that died, since a live one removes or renames its own before it lets go.
#pragma once

#include <string>

namespace kv::detail {

class TDirLock {
public:
    // Waits a short while for the lock; without it the directory is still open (Locked() false).
    explicit TDirLock(const std::string& dir);
    ~TDirLock();
    TDirLock(const TDirLock&) = delete;
    TDirLock& operator=(const TDirLock&) = delete;

    int Fd() const { return fd_; }
    bool Locked() const { return locked_; }
    // Makes a rename in the directory durable. A file system that cannot sync a directory counts
    // as success.
    bool Sync() const;

private:
    int fd_ = -1;
    bool locked_ = false;
};

// "dir" of "dir/name" ("." for a bare name, "/" for "/name").
std::string DirName(const std::string& path);
// "name" of "dir/name".
std::string BaseName(const std::string& path);
// Removes the regular files of the current user in the open directory whose names are prefix
// followed by six characters of the kind mkstemp makes, except keep.
void RemoveStaleTemporaries(int dirFd, const std::string& prefix, const std::string& keep);

} // namespace kv::detail
