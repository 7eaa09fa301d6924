// Date and list headers arrive from received messages: the readers must never fail or crash.
#include "KvFuzzTarget.h"
#include "headers/KvGlobalProtocols.h"

#include <cstddef>
#include <cstdint>
#include <string>

KV_FUZZ_TARGET(fuzz_internet_date)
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
