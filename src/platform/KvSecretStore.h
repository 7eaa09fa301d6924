// Per-user protection of a secret kept in a settings file (the login password): AES-256-GCM
// under a random key that only the current user can read. The protected form is printable text
// that opens with ProtectedPrefix, a sign the settings codec never produces, so a reader can tell
// it from a value in the codec form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "KvExceptions.h"

KV_DECLARE_EXCEPTION(EKvSecretStoreError, EKvException, "");

namespace kv {

class TKvSecretStore {
public:
    // The key lives in directory/secret.key; the directory should be the user's own (0700).
    explicit TKvSecretStore(std::string directory);
    ~TKvSecretStore();
    TKvSecretStore(const TKvSecretStore&) = delete;
    TKvSecretStore& operator=(const TKvSecretStore&) = delete;

    static constexpr std::string_view ProtectedPrefix = "kvsecret1:";
    static bool IsProtected(std::string_view text) { return text.substr(0, ProtectedPrefix.size()) == ProtectedPrefix; }

    // Creates the key file on first use, whole or not at all (written to a temporary file and
    // renamed into place). A key file shorter than a key, which no stored value can depend on, is
    // replaced. Raises EKvSecretStoreError when the key cannot be made or the key file is not safe
    // to use (a link, someone else's, open to group or others, longer than a key).
    std::string Protect(std::string_view plain);
    // The secret, or empty text when the value is not ours, was made under another key or was
    // altered. Never creates a key file.
    std::string Unprotect(std::string_view text);

    std::string KeyFileName() const { return directory_ + "/secret.key"; }

private:
    enum class KeyState { Missing, Loaded, Short, Unusable };
    KeyState ReadKeyFile();
    bool LoadKey();
    void CreateKey();

    std::string directory_;
    std::array<unsigned char, 32> key_{};
    bool haveKey_ = false;
};

} // namespace kv
