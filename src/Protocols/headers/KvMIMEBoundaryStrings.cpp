#include "headers/KvMIMEBoundaryStrings.h"

#include "KvSystem.h"

#include <memory>
#include <string>

namespace {

// Constant-initialised; created by the engine's start-up, freed at process end.
std::unique_ptr<TKvMIMEBoundaryStrings> gBoundaryGenerator;

constexpr int kBoundaryLength = 34;

} // namespace

char BoundaryCharFromRandom(double r)
{
    // n runs 1..62 with the two ends half as likely; the two shifts skip the punctuation between
    // the digits, the capitals and the small letters.
    int n = int(r * 61 + 1.5);
    int c = n + 47;
    if (c > 83)
        c += 13;
    else if (c > 57)
        c += 7;
    return char(c);
}

char RandomBoundaryChar()
{
    return BoundaryCharFromRandom(kv::sys::Random());
}

std::string NestedBoundary(std::string_view top, int ordinal)
{
    const std::string number = std::to_string(ordinal);
    size_t at = top.find("=_");
    if (at == std::string_view::npos)
        at = top.find_first_not_of("0123456789");
    if (at == std::string_view::npos)
        return "=_" + number + "_" + std::string(top);
    std::string nested;
    nested.reserve(top.size() + number.size());
    nested.append(top.substr(0, at)).append(number).append(top.substr(at));
    return nested;
}

void TKvMIMEBoundaryStrings::MakeBoundary()
{
    boundaryText_.assign(kBoundaryLength, '0');
    int64_t count = 0, frequency = 0;
    if (kv::sys::PerformanceCounter(count, frequency))
        kv::sys::Randomize(uint64_t(count));
    else
        kv::sys::Randomize(kv::sys::TickCount());
    for (char& c : boundaryText_)
        c = RandomBoundaryChar();
    // The "=_" pair cannot occur in quoted-printable or Base64 text, so no encoded body line can
    // ever look like a boundary line.
    int p = int((kBoundaryLength - 2) * kv::sys::Random() + 1.5);
    boundaryText_[size_t(p - 1)] = '=';
    boundaryText_[size_t(p)] = '_';
}

const std::string& TKvMIMEBoundaryStrings::SharedBoundary()
{
    if (boundaryText_.empty())
        MakeBoundary();
    return boundaryText_;
}

void CreateBoundaryGenerator()
{
    if (!gBoundaryGenerator)
        gBoundaryGenerator = std::make_unique<TKvMIMEBoundaryStrings>();
}

TKvMIMEBoundaryStrings& BoundaryGenerator()
{
    CreateBoundaryGenerator();
    return *gBoundaryGenerator;
}
