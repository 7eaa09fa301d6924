#include "KvSecretStore.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "KvDirLock.h"

namespace kv {

namespace {

constexpr size_t kKeySize = 32;
constexpr std::string_view kKeyFile = "secret.key";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Binds a ciphertext to its use: the same key protecting something else cannot be swapped in.
constexpr std::string_view kContext = "korvata settings password";

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string Base64Encode(const std::vector<unsigned char>& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

bool Base64Decode(std::string_view text, std::vector<unsigned char>& bytes)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    bytes.assign(text.size() / 4 * 3, 0);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0)
        return false;
    size_t len = size_t(n);
    // EVP_DecodeBlock counts the fill characters as zero bytes.
    if (text.back() == '=')
        --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --len;
    bytes.resize(len);
    return true;
}

bool ReadAll(int fd, unsigned char* buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

TKvSecretStore::TKvSecretStore(std::string directory) : directory_(std::move(directory)) {}

TKvSecretStore::~TKvSecretStore()
{
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Looks at what stands at the key file's name and, when it is a key we may use, loads it.
TKvSecretStore::KeyState TKvSecretStore::ReadKeyFile()
{
    const detail::TOwnFileOpen own = detail::OpenOwnFile(KeyFileName(), O_RDONLY, false);
    if (own.Found == detail::TOwnFile::ofMissing)
        return KeyState::Missing;
    KeyState state = KeyState::Unusable;
    if (own.Fd >= 0) {
        // A key that group or others could read is no secret any more.
        if (own.Size < off_t(kKeySize))
            state = KeyState::Short;
        else if (own.Found == detail::TOwnFile::ofOurs && own.Size == off_t(kKeySize) &&
                 ReadAll(own.Fd, key_.data(), kKeySize))
            state = KeyState::Loaded;
        ::close(own.Fd);
    }
    if (state != KeyState::Loaded)
        OPENSSL_cleanse(key_.data(), key_.size());
    haveKey_ = state == KeyState::Loaded;
    return state;
}

// False when there is no key to use yet; raises when there is a key file we must not trust.
bool TKvSecretStore::LoadKey()
{
    if (haveKey_)
        return true;
    switch (ReadKeyFile()) {
    case KeyState::Loaded:
        return true;
    case KeyState::Missing:
    case KeyState::Short:
        return false;
    case KeyState::Unusable:
        break;
    }
    throw EKvSecretStoreError("The key file " + KeyFileName() + " cannot be used");
}

// The key is written to a temporary file of mode 0600 and renamed into place only when it is whole,
// so the key file is either absent or complete: a crash cannot leave a short key behind.
void TKvSecretStore::CreateKey()
{
    const std::string name = KeyFileName();
    const auto cannotCreate = [&] { return EKvSecretStoreError("The key file " + name + " cannot be created"); };

    detail::TDirLock lock(directory_);
    if (lock.Fd() < 0)
        throw cannotCreate();
    // Another instance may have made the key meanwhile.
    const KeyState state = ReadKeyFile();
    if (state == KeyState::Loaded)
        return;
    // A key shorter than a key was never loaded, so nothing stored can depend on it: a write that
    // an older version did not finish. It is replaced, but only under the lock, where no other
    // instance can be replacing it at the same moment.
    const bool replace = state == KeyState::Short && lock.Locked();
    if (state == KeyState::Unusable || (state == KeyState::Short && !replace))
        throw EKvSecretStoreError("The key file " + name + " cannot be used");

    const std::string tempPrefix = std::string(kKeyFile) + ".tmp-";
    std::string tmp = directory_ + "/" + tempPrefix + "XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC); // mode 0600, created exclusively
    if (fd < 0)
        throw cannotCreate();
    if (lock.Locked())
        detail::RemoveStaleTemporaries(lock.Fd(), tempPrefix, detail::BaseName(tmp));

    std::array<unsigned char, kKeySize> fresh{};
    bool ok = RAND_bytes(fresh.data(), int(fresh.size())) == 1;
    size_t done = 0;
    while (ok && done < fresh.size()) {
        const ssize_t n = ::write(fd, fresh.data() + done, fresh.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;

    int placeError = 0;
    if (ok) {
        if (replace) {
            ok = ::rename(tmp.c_str(), name.c_str()) == 0;
        } else {
            // Never over a key that another instance (or an older version) put there meanwhile.
            ok = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
            if (!ok && (errno == EINVAL || errno == ENOSYS)) {
                ok = ::link(tmp.c_str(), name.c_str()) == 0;
                placeError = ok ? 0 : errno;
                ::unlink(tmp.c_str());
            } else if (!ok) {
                placeError = errno;
            }
        }
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        OPENSSL_cleanse(fresh.data(), fresh.size());
        // Another instance made it first: use theirs.
        if (placeError == EEXIST && LoadKey())
            return;
        throw cannotCreate();
    }
    (void)lock.Sync(); // the key stands; a directory that cannot be synced keeps it all the same
    key_ = fresh;
    OPENSSL_cleanse(fresh.data(), fresh.size());
    haveKey_ = true;
}

std::string TKvSecretStore::Protect(std::string_view plain)
{
    if (!LoadKey())
        CreateKey();

    std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
    if (RAND_bytes(blob.data(), int(kNonceSize)) != 1)
        throw EKvSecretStoreError("No random nonce could be made");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), blob.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kContext.data()),
                                int(kContext.size())) == 1;
    if (ok && !plain.empty())
        ok = EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + plain.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), blob.data() + kNonceSize + plain.size()) ==
             1;
    if (!ok)
        throw EKvSecretStoreError("The secret could not be protected");
    return std::string(ProtectedPrefix) + Base64Encode(blob);
}

std::string TKvSecretStore::Unprotect(std::string_view text)
{
    if (!IsProtected(text))
        return {};
    std::vector<unsigned char> blob;
    if (!Base64Decode(text.substr(ProtectedPrefix.size()), blob) || blob.size() < kNonceSize + kTagSize)
        return {};
    try {
        if (!LoadKey())
            return {};
    } catch (const EKvSecretStoreError&) {
        return {};
    }

    const size_t size = blob.size() - kNonceSize - kTagSize;
    unsigned char tail[16];
    std::string plain(size, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), blob.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kContext.data()),
                                int(kContext.size())) == 1;
    if (ok && size > 0)
        ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                               blob.data() + kNonceSize, int(size)) == 1;
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), blob.data() + kNonceSize + size) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return {};
    }
    return plain;
}

} // namespace kv
