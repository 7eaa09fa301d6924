#include "KvStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KvSystem.h"

int64_t TStream::Size()
{
    int64_t pos = Seek(0, soCurrent);
    int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(int64_t)
{
    throw EKvStreamError("Stream cannot change its size");
}

void TStream::ReadBuffer(void* buffer, int64_t count)
{
    if (count > 0 && Read(buffer, count) != count)
        throw EKvStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count)
{
    if (count > 0 && Write(buffer, count) != count)
        throw EKvStreamError("Stream write error");
}

std::string TStream::ReadString(int64_t count)
{
    std::string s;
    if (count <= 0)
        return s;
    s.resize(size_t(count));
    int64_t n = Read(s.data(), count);
    s.resize(size_t(std::max<int64_t>(n, 0)));
    return s;
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    const int64_t total = count;
    char buf[65536];
    while (count > 0) {
        int64_t n = std::min<int64_t>(count, int64_t(sizeof(buf)));
        source.ReadBuffer(buf, n);
        WriteBuffer(buf, n);
        count -= n;
    }
    return total;
}

// ---- TMemoryStream -------------------------------------------------------------------------

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    if (count <= 0 || pos_ >= int64_t(data_.size()))
        return 0;
    int64_t n = std::min<int64_t>(count, int64_t(data_.size()) - pos_);
    std::memcpy(buffer, data_.data() + pos_, size_t(n));
    pos_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    size_t end = size_t(pos_ + count);
    if (size_t(pos_) == data_.size())
        data_.append(static_cast<const char*>(buffer), size_t(count));
    else {
        if (end > data_.size())
            data_.resize(end);
        std::memcpy(data_.data() + pos_, buffer, size_t(count));
    }
    pos_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : int64_t(data_.size());
    int64_t p = base + offset;
    pos_ = p < 0 ? 0 : p;
    return pos_;
}

void TMemoryStream::SetSize(int64_t size)
{
    data_.resize(size_t(std::max<int64_t>(size, 0)));
    if (pos_ > int64_t(data_.size()))
        pos_ = int64_t(data_.size());
}

void TMemoryStream::LoadFromStream(TStream& stream)
{
    stream.SetPosition(0);
    int64_t n = stream.Size();
    data_.assign(size_t(n), '\0');
    stream.ReadBuffer(data_.data(), n);
    pos_ = 0;
}

void TMemoryStream::SaveToStream(TStream& stream)
{
    stream.WriteBuffer(data_.data(), int64_t(data_.size()));
}

void TMemoryStream::LoadFromFile(const std::string& fileName)
{
    TFileStream f(fileName, fmOpenRead);
    LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& fileName)
{
    TFileStream f(fileName, fmCreate);
    SaveToStream(f);
    f.Flush();
}

// ---- TFileStream ---------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, unsigned mode, unsigned permissions) : fileName_(fileName)
{
    if (mode == fmCreate || (mode & 0xFF00) == fmCreate) {
        fd_ = kv::sys::OpenFile(fileName, O_RDWR | O_CREAT | O_TRUNC, permissions);
        if (fd_ < 0)
            kv::RaiseFileCreateError(fileName, errno);
        return;
    }
    int flags = 0;
    switch (mode & 3) {
    case fmOpenWrite:
        flags |= O_WRONLY;
        break;
    case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
    default:
        flags |= O_RDONLY;
    }
    fd_ = kv::sys::OpenFile(fileName, flags);
    if (fd_ < 0)
        kv::RaiseFileOpenError(fileName, errno);
    struct stat st {};
    if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        kv::RaiseFileOpenError(fileName, EISDIR);
    }
}

TFileStream::TFileStream(int fd, std::string fileName) : fd_(fd), fileName_(std::move(fileName)) {}

namespace {

// One buffer per thread waits for the next file stream: a reader that saves many small
// attachments one after another would otherwise take a fresh block of kBufferSize bytes from the
// heap for each and give it back, and the heap shrinks and grows with every file.
std::unique_ptr<char[]>& SpareFileBuffer()
{
    static thread_local std::unique_ptr<char[]> spare;
    return spare;
}

} // namespace

TFileStream::~TFileStream()
{
    // Nobody is left to tell of a failure here; writers that care have called Flush.
    if (mode_ == bmWriting)
        (void)WriteOut();
    if (fd_ >= 0)
        ::close(fd_);
    if (buffer_ && !SpareFileBuffer())
        SpareFileBuffer() = std::move(buffer_);
}

char* TFileStream::Buffer()
{
    if (!buffer_) {
        buffer_ = std::move(SpareFileBuffer());
        // Every byte of the buffer is written before it is read: no need to clear it.
        if (!buffer_)
            buffer_.reset(new char[size_t(kBufferSize)]);
    }
    return buffer_.get();
}

int64_t TFileStream::ReadHandle(void* buffer, int64_t count)
{
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size_t(count));
        if (n < 0 && errno == EINTR)
            continue;
        return int64_t(n);
    }
}

int64_t TFileStream::WriteHandle(const char* data, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, data + done, size_t(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

int64_t TFileStream::WriteOut()
{
    const int64_t waiting = end_;
    mode_ = bmEmpty;
    start_ = end_ = 0;
    return waiting > 0 ? WriteHandle(buffer_.get(), waiting) : 0;
}

void TFileStream::WriteOutOrRaise()
{
    const int64_t waiting = end_;
    if (WriteOut() != waiting)
        throw EKvStreamError("Stream write error");
}

void TFileStream::GiveBackReadAhead()
{
    if (end_ > start_)
        (void)::lseek(fd_, -off_t(end_ - start_), SEEK_CUR);
    mode_ = bmEmpty;
    start_ = end_ = 0;
}

void TFileStream::Flush()
{
    if (mode_ == bmWriting)
        WriteOutOrRaise();
    else if (mode_ == bmReading)
        GiveBackReadAhead();
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    if (mode_ == bmWriting)
        WriteOutOrRaise();
    char* out = static_cast<char*>(buffer);
    int64_t done = 0;
    if (mode_ == bmReading) {
        done = std::min(count, end_ - start_);
        std::memcpy(out, buffer_.get() + start_, size_t(done));
        start_ += done;
        if (start_ == end_) {
            mode_ = bmEmpty;
            start_ = end_ = 0;
        }
    }
    while (done < count) {
        const int64_t wanted = count - done;
        if (wanted >= kBufferSize) {
            const int64_t n = ReadHandle(out + done, wanted);
            if (n <= 0)
                break;
            done += n;
            continue;
        }
        char* block = Buffer();
        const int64_t n = ReadHandle(block, kBufferSize);
        if (n <= 0)
            break;
        const int64_t taken = std::min(n, wanted);
        std::memcpy(out + done, block, size_t(taken));
        done += taken;
        if (taken < n) {
            mode_ = bmReading;
            start_ = taken;
            end_ = n;
        }
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    const char* in = static_cast<const char*>(buffer);
    if (mode_ == bmReading)
        GiveBackReadAhead();
    if (mode_ == bmEmpty) {
        if (count >= kBufferSize)
            return WriteHandle(in, count);
        std::memcpy(Buffer(), in, size_t(count));
        mode_ = bmWriting;
        end_ = count;
        return count;
    }
    const int64_t room = kBufferSize - end_;
    if (count <= room) {
        std::memcpy(buffer_.get() + end_, in, size_t(count));
        end_ += count;
        return count;
    }
    const int64_t earlier = end_;
    if (count - room < kBufferSize) {
        // Fill the block, write it whole and keep the rest waiting.
        std::memcpy(buffer_.get() + end_, in, size_t(room));
        end_ = kBufferSize;
        const int64_t written = WriteOut();
        if (written != kBufferSize)
            return std::max<int64_t>(written - earlier, 0);
        std::memcpy(buffer_.get(), in + room, size_t(count - room));
        mode_ = bmWriting;
        end_ = count - room;
        return count;
    }
    // A transfer of more than a block: the waiting bytes, then the caller's straight from its memory.
    if (WriteOut() != earlier)
        return 0;
    return WriteHandle(in, count);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if (mode_ == bmWriting) {
        if (origin == soCurrent && offset == 0) {
            const off_t at = ::lseek(fd_, 0, SEEK_CUR);
            return at < 0 ? -1 : int64_t(at) + end_;
        }
        WriteOutOrRaise();
    } else if (mode_ == bmReading) {
        const off_t at = origin == soEnd ? -1 : ::lseek(fd_, 0, SEEK_CUR);
        if (at >= 0) {
            // The buffer holds the file's bytes from blockStart up to the descriptor's position.
            const int64_t blockStart = int64_t(at) - end_;
            const int64_t target = origin == soCurrent ? int64_t(at) - (end_ - start_) + offset : offset;
            if (target < 0)
                return -1;
            if (target >= blockStart && target <= int64_t(at)) {
                start_ = target - blockStart;
                return target;
            }
            mode_ = bmEmpty;
            start_ = end_ = 0;
            const off_t r = ::lseek(fd_, off_t(target), SEEK_SET);
            return r < 0 ? -1 : int64_t(r);
        }
        GiveBackReadAhead();
    }
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(fd_, off_t(offset), whence);
    return r < 0 ? -1 : int64_t(r);
}

int64_t TFileStream::Size()
{
    if (mode_ == bmWriting)
        WriteOutOrRaise();
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
        return int64_t(st.st_size);
    return TStream::Size();
}

void TFileStream::SetSize(int64_t size)
{
    Flush();
    if (::ftruncate(fd_, off_t(size)) != 0)
        throw EKvStreamError("Stream write error");
    if (Position() > size)
        SetPosition(size);
}
