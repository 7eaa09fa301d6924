// What a written letter takes from its surroundings, fixed for a test: the clock (the "Date"
// header), the offset from UTC, the locale (the header encoding) and the process's MIME boundary.
// Everything is put back when the object goes.
#pragma once

#include "KvSysUtils.h"
#include "KvSystem.h"
#include "headers/KvMIMEBoundaryStrings.h"

#include <optional>
#include <string>

namespace kvtest {

// The boundary of the worked example, as the tests pin it.
inline const std::string PinnedBoundary = "Kq3Vb7Tz=_9mRw2XcL5hPd8sNf0YgJ4aEu";

class PinnedWriterState {
public:
    // Monday, 14 December 2026, 10:15:30 at UTC+3, in the Russian locale.
    PinnedWriterState()
    {
        kv::sys::PinClock(kv::EncodeDate(2026, 12, 14) + kv::EncodeTime(10, 15, 30, 0));
        kv::sys::PinUtcOffset(180);
        kv::sys::PinLocale("ru_RU.UTF-8");
        savedBoundary_ = BoundaryGenerator().SharedBoundary();
        BoundaryGenerator().SetBoundaryText(PinnedBoundary);
    }
    ~PinnedWriterState()
    {
        BoundaryGenerator().SetBoundaryText(savedBoundary_);
        kv::sys::PinClock(std::nullopt);
        kv::sys::PinUtcOffset(std::nullopt);
        kv::sys::PinLocale(std::nullopt);
    }
    PinnedWriterState(const PinnedWriterState&) = delete;
    PinnedWriterState& operator=(const PinnedWriterState&) = delete;

private:
    std::string savedBoundary_;
};

} // namespace kvtest
