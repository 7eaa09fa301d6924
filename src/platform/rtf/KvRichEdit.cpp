/*
 * Implements the windowless rich-edit document and the Builder that fills it. LoadFromBytes clears
 * the document, then sends the bytes to the RTF reader or to the plain-text loader below. Both
 * loaders append through one Builder. text_ holds the characters, while lineStarts_, charRuns_,
 * paraRuns_, codePoints_ and objects_ record positions in it. Appends only go forward, so those
 * vectors stay sorted by position and the queries answer by binary search. Input is capped at
 * kMaxInput while reading, and the Builder stops growing the text once it reaches that size.
 */
#include "KvRichEdit.h"

#include "KvRtfBuilder.h"
#include "KvStreams.h"

#include <algorithm>
#include <climits>

namespace kv::rtf {

namespace {

// The document keeps int positions as the control does; a larger input is cut (a letter never
// comes near this).
constexpr std::size_t kMaxInput = 256u * 1024u * 1024u;

// Each CR, LF or CR LF ends a paragraph with default attributes, and other bytes pass through
// unconverted. Finish always adds a last paragraph, so "a\n" yields two paragraphs, the second one
// empty.
void LoadPlainText(std::string_view data, TRichEdit::Builder& out)
{
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            // Consumes the LF of a CR LF pair so that the pair ends only one paragraph.
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
            out.EndParagraph(TParaAttributes{});
        } else {
            out.Append(c);
        }
    }
    out.Finish(TParaAttributes{});
}

} // namespace

// clNone (0x1FFFFFFF) is not negative, so the mask turns it into 0xFFFFFF rather than black.
TColor ColorToRGB(TColor color)
{
    // Only the window-text colour is ever handed out; every system colour resolves to black, the
    // window-text colour of the desktops the program runs on.
    if (color < 0)
        return 0;
    return color & 0xFFFFFF;
}

// ---- Builder -----------------------------------------------------------------------------------

TRichEdit::Builder::Builder(TRichEdit& doc) : doc_(doc) {}

void TRichEdit::Builder::SetAttributes(const TTextAttributes& attr)
{
    pending_ = attr;
    pendingSet_ = true;
}

// Opens a character run only just before text is appended, using the pending attributes or, on the
// very first append, defaultAttr_. Attributes equal to the last run's extend that run. Several
// SetAttributes calls with no text between them cost nothing, since only the last one is applied
// here.
void TRichEdit::Builder::SyncRun()
{
    if (!pendingSet_ && !doc_.charRuns_.empty())
        return;
    const TTextAttributes& attr = pendingSet_ ? pending_ : doc_.defaultAttr_;
    if (doc_.charRuns_.empty() || !(doc_.charRuns_.back().Attr == attr)) {
        const int start = static_cast<int>(doc_.text_.size());
        // A run that begins at the current end holds no characters yet, so it is overwritten
        // instead of leaving an empty run behind.
        if (!doc_.charRuns_.empty() && doc_.charRuns_.back().Start == start)
            doc_.charRuns_.back().Attr = attr;
        else
            doc_.charRuns_.push_back({start, attr});
    }
    pendingSet_ = false;
}

bool TRichEdit::Builder::Full() const
{
    return doc_.text_.size() >= kMaxInput;
}

void TRichEdit::Builder::Append(char c, char32_t codePoint)
{
    // Dropping CR and LF keeps lineStarts_ changing only through AppendLineBreak, so line numbers
    // stay in step with the text.
    if (c == '\r' || c == '\n' || Full())
        return;
    SyncRun();
    // The entry takes the index the character is about to get, which keeps codePoints_ sorted.
    if (codePoint != 0)
        doc_.codePoints_.push_back({doc_.TextLength(), codePoint});
    doc_.text_ += c;
}

void TRichEdit::Builder::AmendCodePoint(int index, char32_t codePoint)
{
    // Only the last character may be amended. An earlier index is ignored, because changing it
    // could break the sort order CodePointAt relies on.
    if (index != doc_.TextLength() - 1)
        return;
    if (!doc_.codePoints_.empty() && doc_.codePoints_.back().Index == index)
        doc_.codePoints_.back().Value = codePoint;
    else
        doc_.codePoints_.push_back({index, codePoint});
}

void TRichEdit::Builder::AppendPicture(TPicture picture)
{
    if (Full())
        return;
    SyncRun();
    doc_.objects_.push_back({doc_.TextLength(), std::move(picture)});
    // The picture occupies one character, so every later position counts it.
    doc_.text_ += kObjectChar;
}

void TRichEdit::Builder::AppendLineBreak()
{
    if (Full())
        return;
    SyncRun();
    doc_.text_ += "\r\n";
    doc_.lineStarts_.push_back(static_cast<int>(doc_.text_.size()));
}

void TRichEdit::Builder::EndParagraph(const TParaAttributes& para)
{
    if (Full())
        return;
    AppendLineBreak();
    // The run starts where the paragraph began and owns its CR LF. Paragraphs with equal
    // attributes still get separate runs, so ParagraphStartAt can find each one.
    doc_.paraRuns_.push_back({paraStart_, para});
    paraStart_ = static_cast<int>(doc_.text_.size());
}

bool TRichEdit::Builder::EndRow(int depth)
{
    // Succeeds only when nothing has been appended since the last paragraph ended and that
    // paragraph closed a cell at this depth. RowEnd is then set in place on that paragraph.
    if (!ParagraphEmpty() || doc_.paraRuns_.empty())
        return false;
    TParaAttributes& last = doc_.paraRuns_.back().Attr;
    if (!last.CellEnd || last.TableDepth != depth)
        return false;
    last.RowEnd = true;
    return true;
}

void TRichEdit::Builder::Finish(const TParaAttributes& para)
{
    // Not guarded by Full, so after any load paraRuns_ holds at least this final paragraph, even
    // when it is empty.
    doc_.paraRuns_.push_back({paraStart_, para});
}

void TRichEdit::Builder::SetPageColor(TColor color)
{
    doc_.pageColor_ = color;
}

// ---- TRichEdit ---------------------------------------------------------------------------------

TRichEdit::TRichEdit()
{
    defaultAttr_.Name = kDefaultFontName;
    defaultAttr_.Size = kDefaultFontSize;
}

TRichEdit::~TRichEdit() = default;

void TRichEdit::Clear()
{
    text_.clear();
    lineStarts_.assign(1, 0);
    charRuns_.clear();
    paraRuns_.clear();
    codePoints_.clear();
    objects_.clear();
    pageColor_ = clNone;
    selStart_ = 0;
    selLength_ = 0;
}

void TRichEdit::LoadFromBytes(std::string_view data)
{
    Clear();
    // LoadFromStream may hand over slightly more than the cap, and this cuts it back.
    if (data.size() > kMaxInput)
        data = data.substr(0, kMaxInput);
    Builder builder(*this);
    // Data shorter than five bytes compares unequal here and loads as plain text.
    if (data.substr(0, 5) == "{\\rtf")
        LoadRtf(data, builder);
    else
        LoadPlainText(data, builder);
}

void TRichEdit::LoadFromStream(::TStream& stream)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        const int64_t got = stream.Read(buffer, sizeof buffer);
        if (got <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
        // Stops reading after the first buffer that crosses the cap; LoadFromBytes trims the
        // excess.
        if (data.size() > kMaxInput)
            break;
    }
    LoadFromBytes(data);
}

void TRichEdit::SetSelStart(int index)
{
    selStart_ = std::clamp(index, 0, TextLength());
    selLength_ = 0;
}

void TRichEdit::SetSelLength(int length)
{
    // Clipped to the characters after selStart_, so SelText never reads past the end.
    selLength_ = std::clamp(length, 0, TextLength() - selStart_);
}

std::string TRichEdit::SelText() const
{
    return text_.substr(static_cast<std::size_t>(selStart_), static_cast<std::size_t>(selLength_));
}

int TRichEdit::LineFromChar(int index) const
{
    index = std::clamp(index, 0, TextLength());
    // The first line starting after the index is found, and the line before it holds the index.
    // With lineStarts_ {0,4}, index 3 (the LF) gives 0 and index 4 gives 1.
    const auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), index);
    return static_cast<int>(it - lineStarts_.begin()) - 1;
}

int TRichEdit::LineIndex(int line) const
{
    if (line < 0 || line >= LineCount())
        return -1;
    return lineStarts_[static_cast<std::size_t>(line)];
}

TCaretPos TRichEdit::CaretPos() const
{
    const int line = LineFromChar(selStart_);
    return {selStart_ - lineStarts_[static_cast<std::size_t>(line)], line};
}

std::string TRichEdit::Line(int index) const
{
    if (index < 0 || index >= LineCount())
        return {};
    const std::size_t start = static_cast<std::size_t>(lineStarts_[static_cast<std::size_t>(index)]);
    std::size_t end = text_.size();
    if (index + 1 < LineCount())
        end = static_cast<std::size_t>(lineStarts_[static_cast<std::size_t>(index) + 1]) - 2; // CR LF
    return text_.substr(start, end - start);
}

const TTextAttributes& TRichEdit::AttributesAt(int index) const
{
    if (charRuns_.empty())
        return defaultAttr_;
    // Out-of-range indexes fall on the last character, or on 0 when the text is empty.
    index = std::clamp(index, 0, std::max(0, TextLength() - 1));
    const auto it = std::upper_bound(charRuns_.begin(), charRuns_.end(), index,
                                     [](int i, const CharRun& run) { return i < run.Start; });
    return it == charRuns_.begin() ? charRuns_.front().Attr : std::prev(it)->Attr;
}

const TTextAttributes& TRichEdit::SelAttributes() const
{
    // With no selection the caret takes the attributes of the character before it, as typing
    // would.
    if (selLength_ > 0 || selStart_ == 0)
        return AttributesAt(selStart_);
    return AttributesAt(selStart_ - 1);
}

const TParaAttributes& TRichEdit::ParagraphAt(int index) const
{
    // The index is not clipped: past the text it falls in the last paragraph, and below the first
    // run it falls in the first paragraph.
    if (paraRuns_.empty())
        return defaultPara_;
    const auto it = std::upper_bound(paraRuns_.begin(), paraRuns_.end(), index,
                                     [](int i, const ParaRun& run) { return i < run.Start; });
    return it == paraRuns_.begin() ? paraRuns_.front().Attr : std::prev(it)->Attr;
}

int TRichEdit::ParagraphStartAt(int index) const
{
    const auto it = std::upper_bound(paraRuns_.begin(), paraRuns_.end(), index,
                                     [](int i, const ParaRun& run) { return i < run.Start; });
    return it == paraRuns_.begin() ? 0 : std::prev(it)->Start;
}

char32_t TRichEdit::CodePointAt(int index) const
{
    const auto it = std::lower_bound(codePoints_.begin(), codePoints_.end(), index,
                                     [](const CodePoint& c, int i) { return c.Index < i; });
    // Characters without an entry report 0, the same answer as every character cp1251 has.
    return it != codePoints_.end() && it->Index == index ? it->Value : 0;
}

const TPicture* TRichEdit::PictureAt(int index) const
{
    const auto it =
        std::lower_bound(objects_.begin(), objects_.end(), index, [](const Object& o, int i) { return o.Index < i; });
    // The pointer points into objects_ and stays valid only until the document is cleared or
    // reloaded.
    return it != objects_.end() && it->Index == index ? &it->Picture : nullptr;
}

const TParaAttributes& TRichEdit::Paragraph() const
{
    return ParagraphAt(selStart_);
}

} // namespace kv::rtf
