// Header words arrive from any mail program, in any charset: decoding never raises (ISO-2022-JP text
// only its range error for a JIS pair out of range) and never reads outside its text; encoding any
// text in every form gives words that decode again without trouble.
#include "KvExceptions.h"
#include "KvFuzzTarget.h"
#include "headers/KvCoderHeader.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

KV_FUZZ_TARGET(fuzz_header_decode)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Words in any charset name the system's converter may be asked for; what comes back is program
    // text without NUL bytes, in either replacement.
    for (const char replacement : {'?', '_'})
        if (DecodeHeaderText(text, replacement).find('\0') != std::string::npos)
            std::abort();
    try {
        (void)DecodeFromISO2022JP(text);
    } catch (const EKvRangeError&) {
        // A JIS pair outside the arithmetic's range: the one error this decoder raises.
    }
    for (const char letter : {'B', 'Q', '8'}) {
        const std::string encoded = EncodeHeaderText(text, "", letter, bit8, "windows-1251");
        // A header value never gains a line of its own: every line break it holds is a fold.
        for (size_t at = encoded.find_first_of("\r\n"); at != std::string::npos;
             at = encoded.find_first_of("\r\n", at + 1)) {
            if (encoded[at] == '\n' || at + 2 >= encoded.size() || encoded[at + 1] != '\n' ||
                (encoded[at + 2] != ' ' && encoded[at + 2] != '\t'))
                std::abort();
            ++at;
        }
        (void)DecodeHeaderText(encoded);
    }
    return 0;
}
