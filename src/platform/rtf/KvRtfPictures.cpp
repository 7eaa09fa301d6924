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
    if (v < 0 || !picture_.active)
        return;
    if (picture_.nibble < 0) {
        picture_.nibble = v;
    } else {
        picture_.data += static_cast<char>(picture_.nibble * 16 + v);
        picture_.nibble = -1;
    }
}

void TPictureReader::AppendBinary(std::string_view bytes)
{
    if (picture_.active)
        picture_.data.append(bytes);
}

void TPictureReader::Word(const std::string& w, long long param)
{
    if (w == "pngblip" || w == "jpegblip") {
        picture_.supported = true;
        picture_.format = w == "pngblip" ? pfPng : pfJpeg;
    } else if (w == "emfblip" || w == "wmetafile" || w == "macpict" || w == "pmmetafile" || w == "dibitmap" ||
               w == "wbitmap") {
        picture_.supported = false;
    } else if (w == "picw") {
        picture_.width = param;
    } else if (w == "pich") {
        picture_.height = param;
    } else if (w == "picwgoal") {
        picture_.goalWidth = param;
    } else if (w == "pichgoal") {
        picture_.goalHeight = param;
    } else if (w == "picscalex") {
        picture_.scaleX = param;
    } else if (w == "picscaley") {
        picture_.scaleY = param;
    }
}

std::optional<TPicture> TPictureReader::Finish()
{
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
