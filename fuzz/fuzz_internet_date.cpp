// Date and list headers arrive from received messages: the readers must never fail or crash.
#include "KvGlobalProtocols.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string rest = text;
    (void)ParseInternetDateTime(rest);
    (void)ParseZoneOffset(rest);
    (void)ZonedToLocalDateTime(text);
    TStringList list;
    SplitCommaList(list, text);
    return 0;
}
