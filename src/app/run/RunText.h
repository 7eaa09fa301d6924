// The run's own texts: our sources are UTF-8, the program's text is cp1251.
#pragma once

#include <string>
#include <string_view>

#include "KvSysUtils.h"

namespace kv::run {

// A UTF-8 source literal as program text (cp1251); characters cp1251 lacks become "?".
inline std::string Text(std::u8string_view utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

} // namespace kv::run
