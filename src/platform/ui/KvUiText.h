// Text at the edge between the program and Qt. The program keeps its text as cp1251 bytes; Qt
// speaks UTF-16. Our sources are UTF-8, so Russian literals are written as u8"" and turned into
// cp1251 once, where they are used.
#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "KvSysUtils.h"

namespace kv::ui {

// A UTF-8 source literal as program text (cp1251); characters cp1251 lacks become "?".
inline std::string Ansi(std::u8string_view utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

inline QString ToQ(std::string_view cp1251)
{
    const std::u16string u = kv::Cp1251ToUtf16(cp1251);
    return QString(reinterpret_cast<const QChar*>(u.data()), qsizetype(u.size()));
}

inline std::string FromQ(const QString& s)
{
    return kv::Utf16ToCp1251(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size())));
}

// Markup from the browser as program text. A character cp1251 lacks becomes what reads back as
// that character where it stands: a numeric character reference in text, attribute values and
// comments, a CSS escape inside <style>, a script escape inside <script>; a name (of a tag, an
// attribute, the DOCTYPE) cannot hold one and takes "?", as does the text of the other raw-text
// elements, which no reference reaches.
std::string FromQMarkup(const QString& markup);

// False when the text holds a character that cp1251 lacks: a file name like that cannot be
// carried inside the program, and "?" in its place would name another file or none.
inline bool TryFromQ(const QString& s, std::string& out)
{
    std::string converted = FromQ(s);
    if (ToQ(converted) != s)
        return false;
    out = std::move(converted);
    return true;
}

} // namespace kv::ui
