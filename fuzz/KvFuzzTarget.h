// One fuzz target per file. Built as a libFuzzer program, KV_FUZZ_TARGET(name) is the fuzzer's
// entry point; built into the test suite (KV_FUZZ_REPLAY), it registers the same body under its
// name, so that every input kept in tests/data/regress/ and the seed corpora is replayed through
// every target on each test run.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef KV_FUZZ_REPLAY

#include <map>
#include <string>

namespace kv::fuzz {
using TargetFunction = int (*)(const uint8_t* data, size_t size);
// The registered targets by name.
std::map<std::string, TargetFunction>& Targets();
inline bool RegisterTarget(const char* name, TargetFunction function)
{
    Targets()[name] = function;
    return true;
}
} // namespace kv::fuzz

#define KV_FUZZ_TARGET(name)                                                                                           \
    static int name##_Run(const uint8_t* data, size_t size);                                                           \
    [[maybe_unused]] static const bool name##_registered = kv::fuzz::RegisterTarget(#name, name##_Run);                \
    static int name##_Run(const uint8_t* data, size_t size)

#else

#define KV_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)

#endif
