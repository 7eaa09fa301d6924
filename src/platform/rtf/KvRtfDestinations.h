// The destinations the RTF reader reads, and which of them a destination word opens where it
// stands. The words of the destinations that hold no document text are in the control word table
// (Family::Skipped). Internal to the RTF reader.
#pragma once

#include "KvRtfControlWords.h"

#include <optional>

namespace kv::rtf::parse {

// Where the text of a group goes.
enum class Dest : std::uint8_t {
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

// The destination a destination word opens in a group that stands in where; where itself for a
// word taken there that leaves the group in it (\field, \fldrslt, \shppict, \shpinst, \sp); none
// when the word opens nothing there. A word that opens something in the document's text is taken
// whether or not it is marked ignorable: a reader that knows it reads it.
std::optional<Dest> DestinationOpened(Word w, Dest where);

} // namespace kv::rtf::parse
