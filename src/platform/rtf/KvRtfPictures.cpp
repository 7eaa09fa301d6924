/*
 * Gathers one \pict group at a time into a PictureBuild and turns it into a TPicture when the
 * group closes. Open resets the build and records the group depth. Hex digits are paired into
 * bytes and \bin bytes appended, both only while a picture is active. PictureWord records the
 * format and sizes. Finish hands out the picture and resets the build, and yields nothing when the
 * format is unsupported or there is no data.
 */
#include "KvRtfPictures.h"

#include "KvRtfState.h"
#include "KvRtfTokenizer.h"

#include <algorithm>

namespace kv::rtf::parse {

namespace {

// The size on the page: the goal size (twips) if given, else the picture's own pixels at 96 dots
// per inch, each scaled by its percentage.
int PictureExtent(long long goal, long long pixels, long long scale)
{
    // 15 twips per pixel is 1440 twips per inch divided by 96 dots; \picw200 with no goal and
    // \picscalex50 gives 3000, then 1500 twips.
    long long twips = goal > 0 ? goal : pixels > 0 ? pixels * 15 : 0;
    if (scale > 0)
        twips = twips * std::min(scale, 100000LL) / 100;
    return ClampInt(twips, 100 * kMaxTwips);
}

} // namespace

void TPictureReader::Open(std::size_t depth)
{
    picture_ = PictureBuild{};
    picture_.active = true;
    picture_.depth = depth;
}

void TPictureReader::HexDigit(unsigned char c)
{
    const int v = HexValue(c);
    // Bytes HexValue rejects, such as line breaks between digits, are skipped without breaking a
    // pair.
    if (v < 0 || !picture_.active)
        return;
    if (picture_.nibble < 0) {
        picture_.nibble = v;
    } else {
        // The first digit is the high half: "a" then "3" gives 0xA3. An odd trailing digit never
        // becomes a byte.
        picture_.data += static_cast<char>(picture_.nibble * 16 + v);
        picture_.nibble = -1;
    }
}

void TPictureReader::AppendBinary(std::string_view bytes)
{
    if (picture_.active)
        picture_.data.append(bytes);
}

void TPictureReader::PictureWord(const TControl& w)
{
    switch (w.word) {
    case Word::pngblip:
        picture_.supported = true;
        picture_.format = pfPng;
        break;
    case Word::jpegblip:
        picture_.supported = true;
        picture_.format = pfJpeg;
        break;
    // Any other format word marks the picture unsupported; a later \pngblip or \jpegblip in the
    // same group makes it supported again.
    case Word::OtherFormat:
        picture_.supported = false;
        break;
    case Word::picw:
        picture_.width = w.param;
        break;
    case Word::pich:
        picture_.height = w.param;
        break;
    case Word::picwgoal:
        picture_.goalWidth = w.param;
        break;
    case Word::pichgoal:
        picture_.goalHeight = w.param;
        break;
    case Word::picscalex:
        picture_.scaleX = w.param;
        break;
    case Word::picscaley:
        picture_.scaleY = w.param;
        break;
    default:
        break;
    }
}

std::optional<TPicture> TPictureReader::Finish()
{
    // Moving the build out and resetting it first leaves the reader inactive even when nothing is
    // returned.
    PictureBuild p = std::move(picture_);
    picture_ = PictureBuild{};
    if (!p.supported || p.data.empty())
        return std::nullopt;
    TPicture picture;
    picture.Format = p.format;
    picture.Data = std::move(p.data);
    picture.Width = PictureExtent(p.goalWidth, p.width, p.scaleX);
    picture.Height = PictureExtent(p.goalHeight, p.height, p.scaleY);
    return picture;
}

} // namespace kv::rtf::parse
