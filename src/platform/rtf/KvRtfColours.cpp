#include "KvRtfColours.h"

namespace kv::rtf::parse {

void TColourTable::Clear()
{
    colours_.clear();
    next_ = Colour{};
}

void TColourTable::Word(const std::string& w, long long param)
{
    const long long v = param < 0 ? 0 : param > 255 ? 255 : param;
    int shift = -1;
    if (w == "red")
        shift = 0;
    else if (w == "green")
        shift = 8;
    else if (w == "blue")
        shift = 16;
    if (shift < 0)
        return;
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
    const TColor c = index > 0 ? ColourAt(index) : clWindowText;
    return c == clWindowText ? clNone : c;
}

} // namespace kv::rtf::parse
