// The widest line of a list that lays every line out as wide as its widest (so that it scrolls
// across to the end of it), found without laying out every line: laying out (shaping) a line costs
// microseconds, and a recipient list may hold a million.
//
// The bound it relies on: a line is never wider than the sum of the widths its characters have,
// each laid out alone (a character outside the Basic Multilingual Plane counts as one). The lists
// show program text (windows-1251: Latin, Cyrillic, punctuation), whose characters stand side by
// side; laid out together they only come closer, by the kerning of pairs and by ligatures. That
// holds for kerning that tightens, as in the fonts the platform draws lists in; a font with a pair
// kerned apart would make a line wider than its bound by that pair's kerning, under a pixel at the
// sizes of a list. The bound costs a table look-up per character.
//
// Only the lines of the greatest bounds can be the widest. The few greatest are kept as candidates
// and laid out when the width is asked for, greatest bound first, until the next bound is no wider
// than the widest laid out: that one is then the widest of all. Every other line has a bound no
// greater than the least of the candidates'; when the candidates all lay out narrower than that
// least bound (each of them kerned), that bound is the width, which no line exceeds.
#pragma once

#include <QFontMetricsF>
#include <QString>

#include <functional>
#include <unordered_map>
#include <vector>

namespace kv::ui {

class TWidestLine {
public:
    // The text of a line by its row.
    using TLineText = std::function<const QString&(int row)>;

    explicit TWidestLine(const QFont& font) : metrics_(font) {}

    // A line now stands at row; the lines from there on moved down by one.
    void Inserted(int row, const QString& text);
    // The line at row is gone; the lines after it moved up by one. The list then holds count
    // lines, which text gives when the candidates must be found again.
    void Removed(int row, int count, const TLineText& text);
    void Clear();
    // The lines are measured in another font from now on.
    void SetFont(const QFont& font, int count, const TLineText& text);

    struct TWidest {
        int row = -1;       // none in an empty list
        qreal rowWidth = 0; // that line's width, laid out
        qreal width = 0;    // how wide every line is laid out: rowWidth, or a bound above it
    };
    TWidest Widest(int count, const TLineText& text);

    // The line's bound: its characters' widths, each laid out alone.
    qreal Bound(const QString& text);

private:
    struct Candidate {
        int row;
        qreal bound;
        qreal width; // laid out; negative until asked for
    };
    static constexpr size_t kCandidates = 8;

    void Consider(int row, qreal bound);
    void FindCandidates(int count, const TLineText& text);

    QFontMetricsF metrics_;
    // Widths of characters alone, by UTF-16 code unit (negative: not measured yet), and of those
    // outside the Basic Multilingual Plane.
    std::vector<float> advances_;
    std::unordered_map<char32_t, qreal> wideAdvances_;
    // The greatest bounds, greatest first.
    std::vector<Candidate> candidates_;
};

} // namespace kv::ui
