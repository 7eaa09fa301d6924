// The destinations the RTF reader reads, and those it knows to hold no document text. Internal
// to the RTF reader.
#pragma once

#include <string_view>

namespace kv::rtf::parse {

// Where the text of a group goes.
enum class Dest {
    Text,
    Skip,
    FontTable,
    ColorTable,
    ListTable,
    ListOverrideTable,
    Numbering,
    ListText,
    FieldInstruction,
    Picture,
    NestTableProps,
    Shape,         // a shape's properties: only its picture is document content
    ShapeProperty, // the name of one
    ShapeValue     // and its value
};

// Destinations whose content is not document text.
bool IsSkippedDestination(std::string_view w);

} // namespace kv::rtf::parse
