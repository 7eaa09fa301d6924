#include "KvRtfShapes.h"

#include "KvSysUtils.h"

#include <charconv>
#include <string>

namespace kv::rtf::parse {

namespace {

// A property's whole-number value; false for a value that is not one.
bool WholeNumber(std::string_view value, long long& number)
{
    const std::string text = Trim(std::string(value));
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    return !text.empty() && error == std::errc() && stop == end;
}

} // namespace

void TPageBackground::Open()
{
    opened_ = true;
    filled_ = true;
    solid_ = true;
    colour_ = clNone;
}

void TPageBackground::Property(std::string_view name, std::string_view value)
{
    long long number = 0;
    if (!opened_ || !WholeNumber(value, number))
        return;
    if (name == "fillColor") {
        // Blue, green and red from the highest byte down, as the program holds a colour; a value
        // with a higher byte names a colour of the word processor's scheme or of the system.
        colour_ = number >= 0 && number <= 0xFFFFFF ? static_cast<TColor>(number) : clNone;
    } else if (name == "fFilled") {
        filled_ = number != 0;
    } else if (name == "fillType") {
        solid_ = number == 0;
    }
}

TColor TPageBackground::Colour() const
{
    return shown_ && opened_ && filled_ && solid_ ? colour_ : clNone;
}

} // namespace kv::rtf::parse
