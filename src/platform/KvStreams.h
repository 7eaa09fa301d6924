// Streams with the platform's semantics: 64-bit positions, Read/Write move as far as they can,
// ReadBuffer/WriteBuffer raise when they cannot move the whole count.
#pragma once

#include "KvClasses.h"

#include <cstdint>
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
class TFileStream : public TStream {
public:
    KV_CLASS_NAME(TFileStream)
    TFileStream(const std::string& fileName, unsigned mode, unsigned permissions = 0644);
    // Adopts an already open descriptor (the stream closes it).
    TFileStream(int fd, std::string fileName);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t size) override;
    const std::string& FileName() const { return fileName_; }
    int Handle() const { return fd_; }

private:
    int fd_ = -1;
    std::string fileName_;
};
