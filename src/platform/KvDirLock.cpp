#include "KvDirLock.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace kv::detail {

namespace {

// Another instance holds the lock only for the few file operations of one save.
constexpr int kLockAttempts = 300;
constexpr long kLockStepNs = 10'000'000; // 10 ms: 3 s in all

bool IsTempChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

TDirLock::TDirLock(const std::string& dir)
{
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return;
    for (int i = 0; i < kLockAttempts; ++i) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return; // a file system without locks
        const timespec step{0, kLockStepNs};
        ::nanosleep(&step, nullptr);
    }
}

TDirLock::~TDirLock()
{
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

bool TDirLock::Sync() const
{
    if (fd_ < 0)
        return false;
    return ::fsync(fd_) == 0 || errno == EINVAL;
}

std::string DirName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RemoveStaleTemporaries(int dirFd, const std::string& prefix, const std::string& keep)
{
    const int scanFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scanFd < 0)
        return;
    DIR* d = ::fdopendir(scanFd);
    if (!d) {
        ::close(scanFd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 || name == keep)
            continue;
        bool tempLike = true;
        for (size_t i = prefix.size(); i < name.size(); ++i)
            tempLike = tempLike && IsTempChar(name[i]);
        struct stat st {};
        if (tempLike && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            stale.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : stale)
        ::unlinkat(dirFd, name.c_str(), 0);
}

TOwnFileOpen OpenOwnFile(const std::string& path, int flags, bool tighten)
{
    TOwnFileOpen r;
    r.Fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (r.Fd < 0) {
        r.Error = errno;
        // O_NOFOLLOW refuses a link with ELOOP; a named pipe without a reader refuses a writer
        // with ENXIO.
        r.Found = r.Error == ENOENT  ? TOwnFile::ofMissing
                  : r.Error == ELOOP ? TOwnFile::ofLink
                  : r.Error == ENXIO ? TOwnFile::ofNotRegular
                                     : TOwnFile::ofFailed;
        return r;
    }
    struct stat st {};
    if (::fstat(r.Fd, &st) != 0) {
        r.Error = errno;
        r.Found = TOwnFile::ofFailed;
    } else if (r.Size = st.st_size; !S_ISREG(st.st_mode)) {
        r.Found = TOwnFile::ofNotRegular;
    } else if (st.st_uid != ::geteuid()) {
        r.Found = TOwnFile::ofOtherOwner;
    } else if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
        r.Found = TOwnFile::ofHardLinked;
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        r.Found = TOwnFile::ofOurs;
    } else if (!tighten) {
        r.Found = TOwnFile::ofOpenToOthers;
    } else if (::fchmod(r.Fd, st.st_mode & S_IRWXU) == 0) {
        r.Found = TOwnFile::ofOurs;
    } else {
        r.Error = errno;
        r.Found = TOwnFile::ofFailed;
    }
    if (r.Found != TOwnFile::ofOurs && r.Found != TOwnFile::ofOpenToOthers) {
        ::close(r.Fd);
        r.Fd = -1;
        return r;
    }
    // The descriptor blocks again, as files do.
    const int fl = ::fcntl(r.Fd, F_GETFL);
    if (fl >= 0)
        (void)::fcntl(r.Fd, F_SETFL, fl & ~O_NONBLOCK);
    return r;
}

} // namespace kv::detail
