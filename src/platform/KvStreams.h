// Streams with the platform's semantics: 64-bit positions, Read/Write move as far as they can,
// ReadBuffer/WriteBuffer raise when they cannot move the whole count.
#pragma once

#include "KvClasses.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// File open modes; share flags are accepted and have no effect (POSIX has no share modes).
enum : unsigned {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

class TStream : public TObject {
public:
    KV_CLASS_NAME(TStream)
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size();
    virtual void SetSize(int64_t size);

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
    // Raise EKvStreamError "Stream read error" / "Stream write error" on a short transfer.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    void WriteString(std::string_view s) { WriteBuffer(s.data(), int64_t(s.size())); }
    // Reads up to count bytes from the current position.
    std::string ReadString(int64_t count);
    // Copies count bytes from source's position; count 0 copies the whole source from its start.
    int64_t CopyFrom(TStream& source, int64_t count);
    // Passes on whatever the stream holds back and raises where a write would; a stream that holds
    // nothing back has nothing to do.
    virtual void Flush() {}
};

// In-memory stream; the buffer is a byte string.
class TMemoryStream : public TStream {
public:
    KV_CLASS_NAME(TMemoryStream)
    TMemoryStream() = default;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return int64_t(data_.size()); }
    void SetSize(int64_t size) override;

    void Clear()
    {
        data_.clear();
        pos_ = 0;
    }
    const char* Memory() const { return data_.data(); }
    char* Memory() { return data_.data(); }
    const std::string& Data() const { return data_; }
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName);
    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream);
    void Reserve(size_t n) { data_.reserve(n); }

protected:
    std::string data_;
    int64_t pos_ = 0;
};

// A memory stream over a text, read back whole with DataString.
class TStringStream : public TMemoryStream {
public:
    KV_CLASS_NAME(TStringStream)
    explicit TStringStream(std::string_view initial = {}) { data_.assign(initial); }
    const std::string& DataString() const { return data_; }
};

// A stream over a file. fmCreate creates or truncates; the open modes open an existing file.
// The name is program text; it is converted to the file system's name at the open.
// Failures raise EKvFileError "Cannot open file "%s". <reason>" / "Cannot create file ...".
//
// Reads and writes go through one buffer of kBufferSize bytes, so that a caller moving a line at a
// time costs a system call per block, not per line; transfers of a block or more go straight
// through. Reads fill the buffer ahead of the position; writes wait in it and reach the file when
// it fills, at Flush, at a seek to another position, at Size and SetSize, before a read, and when
// the stream is destroyed. A read after a write and a write after a read see the same bytes as
// without the buffer.
// A write the system refuses makes Write return a short count (WriteBuffer then raises
// EKvStreamError "Stream write error"); when it shows only at a later flush, Flush, Seek, Size,
// SetSize and Read raise that error instead, and the bytes held back are dropped. The destructor
// cannot raise: it writes what is left and a failure there goes unreported, so a writer that must
// know the file is whole calls Flush() before it lets the stream go.
class TFileStream : public TStream {
public:
    KV_CLASS_NAME(TFileStream)
    static constexpr int64_t kBufferSize = 128 * 1024;

    TFileStream(const std::string& fileName, unsigned mode, unsigned permissions = 0644);
    // Adopts an already open descriptor (the stream closes it).
    TFileStream(int fd, std::string fileName);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t size) override;
    // Writes out what waits in the buffer and gives back what was read ahead, so that the
    // descriptor stands at the stream's position.
    void Flush() override;
    const std::string& FileName() const { return fileName_; }
    // The descriptor, for what the stream does not offer (locks, status). Whoever reads, writes
    // or seeks on it calls Flush() first, and the stream's buffer stays empty meanwhile.
    int Handle() const { return fd_; }

protected:
    // One read(2) of up to count bytes at the descriptor's position, again after an interrupt:
    // the count read, 0 at the end of the file, -1 on an error. Every read of the stream's own
    // goes through it, so a stream that treats a failing or ending file otherwise overrides it.
    virtual int64_t ReadHandle(void* buffer, int64_t count);

private:
    enum TBufferMode { bmEmpty, bmReading, bmWriting };
    char* Buffer();
    // Writes the waiting bytes; returns how many of them reached the file. The buffer is empty
    // afterwards, also after a failure.
    int64_t WriteOut();
    void WriteOutOrRaise();
    // Moves the descriptor back over the bytes read ahead and empties the buffer.
    void GiveBackReadAhead();
    int64_t WriteHandle(const char* data, int64_t count);

    int fd_ = -1;
    std::string fileName_;
    std::unique_ptr<char[]> buffer_;
    TBufferMode mode_ = bmEmpty;
    // Reading: the next unread byte and the end of the bytes read. Writing: 0 and the bytes waiting.
    int64_t start_ = 0;
    int64_t end_ = 0;
};
