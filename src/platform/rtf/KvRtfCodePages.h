// The code pages the RTF reader knows. The program's text is cp1251: text in any other code page
// is converted, characters cp1251 lacks becoming "?" with their code point kept beside the text.
// Internal to the RTF reader.
#pragma once

namespace kv::rtf::parse {

enum class CodePage { Cp1251, Cp1252, Cp1250, Symbol, Foreign };

// The cp1251 byte of a code point; "?" where cp1251 has none.
char UnicodeToCp1251(char32_t u);
// The Unicode code point of an upper-half byte in a code page; 0 where the page is not known.
char32_t HighCodePoint(unsigned char b, CodePage cp);
// A byte of text in a code page as cp1251.
char ToCp1251(unsigned char b, CodePage cp);
// The code page of a font's \fcharset.
CodePage FromCharset(long long charset);
// The code page of an \ansicpg or \cpg number; otherwise for one not listed here.
CodePage FromCodePageNumber(long long cpg, CodePage otherwise);

} // namespace kv::rtf::parse
