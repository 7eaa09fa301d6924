// Header blocks arrive from any mail program: reading names and values of any lines never raises
// more than the list's own errors, and a value set with folding reads back as it was set.
#include "KvFuzzTarget.h"
#include "KvSysUtils.h"
#include "headers/KvHeaderList.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

KV_FUZZ_TARGET(fuzz_header_list)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TKvHeaderList headers;
    headers.SetText(text);
    for (int i = 0; i < headers.Count(); ++i) {
        const std::string name = headers.NameAtLine(i);
        (void)headers.ValueAtLine(i);
        if (!name.empty())
            (void)headers.HeaderValue(name);
    }

    // Fold, then unfold: the first line of the input, made a plain value (no line breaks, nothing
    // up to the blank at its ends, which a header value never keeps), comes back unchanged.
    const std::string value = kv::Trim(text.substr(0, text.find_first_of("\r\n")));
    if (value.empty())
        return 0;
    TKvHeaderList folded;
    folded.SetHeader("Subject", value);
    if (folded.HeaderValue("Subject") != value)
        std::abort();
    return 0;
}
