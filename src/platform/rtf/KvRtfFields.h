// Fields of rich text: what the reader keeps of one, and the target of a hyperlink field.
// Internal to the RTF reader.
#pragma once

#include <string>
#include <string_view>

namespace kv::rtf::parse {

struct Field {
    std::string instruction;
};

// The target of a HYPERLINK field instruction: its address, with "#" and the bookmark of a \l
// switch; empty for any other field. A switch's argument is never taken for the address.
std::string HyperlinkTarget(std::string_view instruction);

} // namespace kv::rtf::parse
