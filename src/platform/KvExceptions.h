// The one exception family of the engine and the program. Every error carries the message text
// that the user or the report sees, so the texts here are part of the contract.
#pragma once

#include <exception>
#include <string>

class EKvException : public std::exception {
public:
    explicit EKvException(std::string message = {}) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }

private:
    std::string message_;
};

// Declares an exception class with a fixed default message; the message can still be overridden.
#define KV_DECLARE_EXCEPTION(Name, Base, DefaultText)                                                                  \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        explicit Name(std::string message = DefaultText) : Base(std::move(message)) {}                                 \
    }

// Platform errors that the engine raises; their texts are the ones the report and the error box
// show, so they are part of the contract.
KV_DECLARE_EXCEPTION(EKvRangeError, EKvException, "Range check error");
KV_DECLARE_EXCEPTION(EKvIntOverflow, EKvException, "Arithmetic overflow");
KV_DECLARE_EXCEPTION(EKvConvertError, EKvException, "");
KV_DECLARE_EXCEPTION(EKvAssertionFailed, EKvException, "Assertion failed");
KV_DECLARE_EXCEPTION(EKvListError, EKvException, "");
KV_DECLARE_EXCEPTION(EKvStreamError, EKvException, "");
KV_DECLARE_EXCEPTION(EKvFileError, EKvStreamError, "");
KV_DECLARE_EXCEPTION(EKvOSError, EKvException, "");

namespace kv {

// "List index out of bounds (%d)"
[[noreturn]] void RaiseListIndexError(long long index);
// "Cannot assign a %s to a %s" (source class name, or "nil", then the target's class name)
[[noreturn]] void RaiseAssignError(const std::string& sourceClass, const std::string& targetClass);
// "'%s' is not a valid integer value"
[[noreturn]] void RaiseInvalidInteger(const std::string& text);
// "Cannot open file "%s". <system reason>" / "Cannot create file ..."; the file name is the
// program's text as given, the reason the system's in the user's language, both in cp1251.
[[noreturn]] void RaiseFileOpenError(const std::string& fileName, int err);
[[noreturn]] void RaiseFileCreateError(const std::string& fileName, int err);

// A failed internal check: the engine raises instead of continuing with broken state.
inline void Assert(bool condition, const char* what = "Assertion failed")
{
    if (!condition)
        throw EKvAssertionFailed(what);
}

} // namespace kv
