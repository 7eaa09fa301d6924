/*
 * Reads the colour table one entry at a time: the colour words fill bytes of next_, and each ";"
 * stores it. An entry without colour words stays automatic. Lookups map automatic or missing
 * entries to clWindowText, and backgrounds map those to clNone.
 */
#include "KvRtfColours.h"

namespace kv::rtf::parse {

void TColourTable::Clear()
{
    colours_.clear();
    next_ = Colour{};
}

void TColourTable::ColourWord(const TControl& w)
{
    const int shift = w.word == Word::red ? 0 : w.word == Word::green ? 8 : w.word == Word::blue ? 16 : -1;
    if (shift < 0)
        return;
    // Each channel is clamped to 0–255 and placed at its byte, so \green128 gives 0x008000.
    const long long v = w.param < 0 ? 0 : w.param > 255 ? 255 : w.param;
    next_.value = (next_.value & ~(0xFF << shift)) | static_cast<TColor>(v << shift);
    next_.automatic = false;
}

void TColourTable::EndEntry()
{
    colours_.push_back(next_);
    next_ = Colour{};
}

TColor TColourTable::ColourAt(long long index) const
{
    if (index >= 0 && static_cast<std::size_t>(index) < colours_.size() &&
        !colours_[static_cast<std::size_t>(index)].automatic)
        return colours_[static_cast<std::size_t>(index)].value;
    return clWindowText;
}

TColor TColourTable::BackgroundAt(long long index) const
{
    // Index 0 and negative indexes mean no background colour.
    const TColor c = index > 0 ? ColourAt(index) : clWindowText;
    return c == clWindowText ? clNone : c;
}

} // namespace kv::rtf::parse
