#include "KvWidestLine.h"

#include <algorithm>

namespace kv::ui {

qreal TWidestLine::Bound(const QString& text)
{
    if (advances_.empty())
        advances_.assign(size_t(1) << 16, -1.0f);
    qreal sum = 0;
    const QChar* p = text.constData();
    const QChar* const end = p + text.size();
    while (p < end) {
        const char16_t u = p->unicode();
        if (QChar::isHighSurrogate(u) && p + 1 < end && QChar::isLowSurrogate(p[1].unicode())) {
            const char32_t c = QChar::surrogateToUcs4(u, p[1].unicode());
            auto known = wideAdvances_.find(c);
            if (known == wideAdvances_.end())
                known = wideAdvances_.emplace(c, metrics_.horizontalAdvance(QString(p, 2))).first;
            sum += known->second;
            p += 2;
            continue;
        }
        // Font widths are multiples of 1/64 pixel, which a float holds exactly.
        float& advance = advances_[u];
        if (advance < 0)
            advance = float(metrics_.horizontalAdvance(QString(*p)));
        sum += advance;
        ++p;
    }
    return sum;
}

void TWidestLine::Consider(int row, qreal bound)
{
    if (candidates_.size() == kCandidates) {
        // A line no wider in bound than the least candidate stays outside: the least candidate's
        // bound then still bounds every line outside.
        if (bound <= candidates_.back().bound)
            return;
        candidates_.pop_back();
    }
    const auto at =
        std::find_if(candidates_.begin(), candidates_.end(), [bound](const Candidate& c) { return c.bound < bound; });
    candidates_.insert(at, Candidate{row, bound, -1});
}

void TWidestLine::FindCandidates(int count, const TLineText& text)
{
    candidates_.clear();
    for (int row = 0; row < count; ++row)
        Consider(row, Bound(text(row)));
}

void TWidestLine::Inserted(int row, const QString& text)
{
    for (Candidate& c : candidates_)
        if (c.row >= row)
            ++c.row;
    Consider(row, Bound(text));
}

void TWidestLine::Removed(int row, int count, const TLineText& text)
{
    const auto gone =
        std::find_if(candidates_.begin(), candidates_.end(), [row](const Candidate& c) { return c.row == row; });
    // With every line a candidate, the rest stay candidates; otherwise the one that takes its
    // place is among the lines outside, which only a new search finds.
    const bool everyLine = int(candidates_.size()) == count + 1;
    if (gone != candidates_.end() && !everyLine) {
        FindCandidates(count, text);
        return;
    }
    if (gone != candidates_.end())
        candidates_.erase(gone);
    for (Candidate& c : candidates_)
        if (c.row > row)
            --c.row;
}

void TWidestLine::Clear()
{
    candidates_.clear();
}

void TWidestLine::SetFont(const QFont& font, int count, const TLineText& text)
{
    metrics_ = QFontMetricsF(font);
    advances_.clear();
    wideAdvances_.clear();
    FindCandidates(count, text);
}

TWidestLine::TWidest TWidestLine::Widest(int count, const TLineText& text)
{
    TWidest widest;
    for (Candidate& c : candidates_) {
        // No line left is wider in bound than the widest laid out: it is the widest of all.
        if (widest.row >= 0 && widest.rowWidth >= c.bound) {
            widest.width = widest.rowWidth;
            return widest;
        }
        if (c.width < 0)
            c.width = metrics_.horizontalAdvance(text(c.row));
        if (widest.row < 0 || c.width > widest.rowWidth) {
            widest.row = c.row;
            widest.rowWidth = c.width;
        }
    }
    widest.width = widest.rowWidth;
    // Every candidate came short of its bound, so a line outside them, bound by the least of
    // theirs, may still be wider than the widest laid out.
    if (!candidates_.empty() && count > int(candidates_.size()))
        widest.width = std::max(widest.rowWidth, candidates_.back().bound);
    return widest;
}

} // namespace kv::ui
