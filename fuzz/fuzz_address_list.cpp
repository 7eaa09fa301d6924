// Address lists arrive from received headers: the parsers must only ever raise their own errors.
#include "KvFuzzTarget.h"
#include "headers/KvEMailAddress.h"

#include <cstddef>
#include <cstdint>
#include <string>

KV_FUZZ_TARGET(fuzz_address_list)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    TKvEMailAddressList list;
    try {
        list.ParseAddressList(text);
    } catch (const EKvEmailParseError&) {
    } catch (const EKvRangeError&) {
    }
    std::string joined = list.JoinedText();
    for (int i = 0; i < list.Count(); ++i) {
        TKvEMailAddressItem* item = list[i];
        (void)item->User();
        (void)item->Domain();
        TKvEMailAddressItem copy;
        try {
            copy.SetText(item->Text());
        } catch (const EKvEmailParseError&) {
        } catch (const EKvRangeError&) {
        }
    }
    TKvEMailAddressItem single;
    try {
        single.SetText(text);
    } catch (const EKvEmailParseError&) {
    } catch (const EKvRangeError&) {
    }
    (void)single.Text();
    return 0;
}
