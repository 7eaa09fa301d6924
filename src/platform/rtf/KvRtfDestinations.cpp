#include "KvRtfDestinations.h"

namespace kv::rtf::parse {

std::optional<Dest> DestinationOpened(Word w, Dest where)
{
    const bool text = where == Dest::Text;
    const bool shape = where == Dest::Shape || where == Dest::ShapeValue;
    switch (w) {
    // The tables open wherever they stand; a note is read once the text has ended.
    case Word::fonttbl:
        return Dest::FontTable;
    case Word::colortbl:
        return Dest::ColorTable;
    case Word::listtable:
        return Dest::ListTable;
    case Word::listoverridetable:
        return Dest::ListOverrideTable;
    case Word::footnote:
        return Dest::Skip;
    // Inside the document's text.
    case Word::pn:
        return text ? std::optional(Dest::Numbering) : std::nullopt;
    case Word::listtext:
    case Word::pntext:
        return text ? std::optional(Dest::ListText) : std::nullopt;
    case Word::fldinst:
        return text ? std::optional(Dest::FieldInstruction) : std::nullopt;
    case Word::field:
    case Word::fldrslt: // the field's result is the document's text
    case Word::shppict: // the picture inside is the one to show; \nonshppict repeats it for old readers
        return text ? std::optional(where) : std::nullopt;
    case Word::shp:
    case Word::background: // the page's background, read as a shape whose picture is never text
        return text ? std::optional(Dest::Shape) : std::nullopt;
    case Word::nesttableprops:
        return text ? std::optional(Dest::NestTableProps) : std::nullopt;
    // A picture in the text, or the value of a shape's property.
    case Word::pict:
        return text || where == Dest::ShapeValue ? std::optional(Dest::Picture) : std::nullopt;
    // Inside a shape: \shpinst holds the properties, each a \sn name and a \sv value.
    case Word::sn:
        return where == Dest::Shape ? std::optional(Dest::ShapeProperty) : std::nullopt;
    case Word::sv:
        return where == Dest::Shape ? std::optional(Dest::ShapeValue) : std::nullopt;
    case Word::shpinst:
    case Word::sp:
        return shape ? std::optional(where) : std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace kv::rtf::parse
