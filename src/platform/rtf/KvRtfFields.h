// Fields of rich text: what the reader keeps of each (its instruction), and the target of a
// hyperlink field. Internal to the RTF reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::rtf::parse {

class TFieldTable {
public:
    // A \field group opens: the number its \fldinst and \fldrslt groups refer to.
    int Open();
    // A character of a field's instruction (\fldinst).
    void InstructionChar(int field, char c);
    // What the field's result (\fldrslt) links to: a hyperlink's target, else empty.
    std::string Target(int field) const;

private:
    std::vector<std::string> instructions_;
};

// The target of a HYPERLINK field instruction: its address, with "#" and the bookmark of a \l
// switch; empty for any other field. A switch's argument is never taken for the address.
std::string HyperlinkTarget(std::string_view instruction);

} // namespace kv::rtf::parse
