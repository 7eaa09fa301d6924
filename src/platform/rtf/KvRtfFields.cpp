/*
 * Keeps each field's instruction text by field number and reads the target of a HYPERLINK
 * instruction. Open hands out the index of a new, empty instruction, InstructionChar appends to
 * it, and Target parses it with HyperlinkTarget when the field's result opens. A negative field
 * number makes InstructionChar do nothing and Target return empty.
 */
#include "KvRtfFields.h"

#include "KvRtfState.h"
#include "KvSysUtils.h"

namespace kv::rtf::parse {

int TFieldTable::Open()
{
    instructions_.emplace_back();
    // Indices start at 0, so a negative number never names a field opened here.
    return static_cast<int>(instructions_.size()) - 1;
}

void TFieldTable::InstructionChar(int field, char c)
{
    // Characters past kMaxCollected are dropped, so a long instruction is cut short rather than
    // refused.
    if (field >= 0 && instructions_[static_cast<std::size_t>(field)].size() < kMaxCollected)
        instructions_[static_cast<std::size_t>(field)] += c;
}

std::string TFieldTable::Target(int field) const
{
    return field >= 0 ? HyperlinkTarget(instructions_[static_cast<std::size_t>(field)]) : std::string();
}

std::string HyperlinkTarget(std::string_view instruction)
{
    std::size_t i = 0;
    // Every byte at or below a space, control bytes included, counts as a blank.
    const auto skipBlanks = [&] {
        while (i < instruction.size() && static_cast<unsigned char>(instruction[i]) <= ' ')
            ++i;
    };
    const auto token = [&] {
        std::string t;
        // A quoted token runs to the next quote, blanks included, and leaves the quotes out; an
        // unclosed quote takes the rest of the instruction.
        if (i < instruction.size() && instruction[i] == '"') {
            ++i;
            while (i < instruction.size() && instruction[i] != '"')
                t += instruction[i++];
            if (i < instruction.size())
                ++i;
        } else {
            while (i < instruction.size() && static_cast<unsigned char>(instruction[i]) > ' ')
                t += instruction[i++];
        }
        return t;
    };
    skipBlanks();
    // Only an instruction whose first token is HYPERLINK gives a target; "PAGEREF x" gives empty.
    if (!SameText(token(), "HYPERLINK"))
        return {};
    std::string address;
    std::string bookmark;
    bool haveAddress = false;
    for (;;) {
        skipBlanks();
        if (i >= instruction.size())
            break;
        if (instruction[i] == '\\' && i + 1 < instruction.size()) {
            // OR with 0x20 turns an ASCII capital into lower case, so \L and \l are the same
            // switch.
            const char option = static_cast<char>(instruction[i + 1] | 0x20);
            i += 2;
            // \l, \o and \t take an argument, which is read here so it is never taken for the
            // address; other switches use up only their two characters.
            if (option == 'l' || option == 'o' || option == 't') {
                skipBlanks();
                std::string argument = token();
                if (option == 'l')
                    bookmark = std::move(argument);
            }
            continue;
        }
        std::string t = token();
        // Only the first bare token becomes the address; later ones are read and dropped.
        if (!haveAddress) {
            address = std::move(t);
            haveAddress = true;
        }
    }
    // HYPERLINK "page.htm" \l "sec" gives "page.htm#sec"; with only \l "sec" the address is empty
    // and the result is "#sec".
    if (!bookmark.empty())
        address += "#" + bookmark;
    return address;
}

} // namespace kv::rtf::parse
