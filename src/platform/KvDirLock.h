// What the settings file and the key file share when they replace a file in the settings
// directory: the directory held open, so that it can be synced after a rename, and an advisory
// lock on it that every instance of the program takes while it replaces one of its files there.
// Under the lock a temporary file of ours that lies in the directory is known to be a leftover of
// an instance that died, since a live one removes or renames its own before it lets go. And the
// one way the program opens a file that holds the user's own data in place (the key file, the
// session trace): never through a link, only the user's own regular file.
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

// What OpenOwnFile found at the name.
enum class TOwnFile {
    ofOurs,         // a regular file of the current user that group and others cannot reach
    ofOpenToOthers, // the user's own regular file, with rights for group or others
    ofMissing,      // nothing there (and O_CREAT not asked for)
    ofLink,         // a symbolic link, which is never followed
    ofNotRegular,   // a directory, a named pipe, a device
    ofOtherOwner,   // a regular file of another user
    ofHardLinked,   // asked for writing: the user's own regular file that has other names too
    ofFailed,       // the open failed otherwise; Error holds errno
};
struct TOwnFileOpen {
    int Fd = -1; // open for ofOurs and ofOpenToOthers only; the caller closes it
    TOwnFile Found = TOwnFile::ofFailed;
    int Error = 0;
    long long Size = 0; // of the file found open
};
// Opens a file of the user's own with open(2) flags (O_RDONLY; or O_WRONLY | O_APPEND | O_CREAT,
// which creates it with mode 0600) without following a link and without waiting on a named pipe
// in its place. With tighten, a file of ours that group or others may use loses those rights and
// counts as ofOurs; without, the caller decides what ofOpenToOthers means for it. A file opened
// for writing must have no other name (hard link): what is written, and the rights taken away,
// would change a file that the user knows under that other name. All of it is judged on the
// descriptor that was opened, never on a second look at the name.
TOwnFileOpen OpenOwnFile(const std::string& path, int flags, bool tighten);

} // namespace kv::detail
