/*
 * Collects the list table and the override table, keeps the list text of the next paragraph, and
 * turns a paragraph's \ls or \pn properties into its numbering attributes. ListTableWord and
 * ListOverrideWord append an entry at \list or \listoverride and then fill in the last entry, so
 * words that come before any entry are dropped. ResolveNumbering follows the paragraph's \ls
 * through an override to its list and level. It prefers the number the list text shows over the
 * start value. The list text is cleared when a list text opens and when a paragraph ends.
 */
#include "KvRtfLists.h"

#include "KvRtfTokenizer.h"
#include "KvSysUtils.h"

#include <algorithm>

namespace kv::rtf::parse {

namespace {

TNumberFormat FromLevelFormat(long long nfc)
{
    // Values 1 to 4 map to roman and letter styles; 0 and every other \levelnfc value number in
    // decimal.
    switch (nfc) {
    case 1:
        return nfUpperRoman;
    case 2:
        return nfLowerRoman;
    case 3:
        return nfUpperLetter;
    case 4:
        return nfLowerLetter;
    default:
        return nfDecimal;
    }
}

// The list text when it numbers several levels: numbers (digits or letters) each ended or parted
// by a dot, two of them at least; else empty.
std::string ListTextLabel(const std::string& listText)
{
    // " 1.2. " trims to "1.2." with two parts and is kept; "3." has one part and ".1" starts with
    // a dot, so both give empty, and any other character, such as ")", also gives empty.
    const std::string label = Trim(listText);
    int parts = 0;
    bool inPart = false;
    for (const char c : label) {
        // ASCII digits and letters only: the label's bytes are code-page text, and the C library's
        // classes would follow the user's locale.
        if (IsLetter(static_cast<unsigned char>(c)) || IsDigit(static_cast<unsigned char>(c))) {
            parts += inPart ? 0 : 1;
            inPart = true;
        } else if (c == '.' && inPart) {
            inPart = false;
        } else {
            return {};
        }
    }
    return parts >= 2 ? label : std::string();
}

// The number the paragraph's list text shows (its last run of digits), or 0.
int ListTextNumber(const std::string& listText)
{
    // For "1.12." the last digit is '2'; first then walks back past "12" to the dot, and the
    // forward range between them reads 12.
    const auto last =
        std::find_if(listText.rbegin(), listText.rend(), [](char c) { return IsDigit(static_cast<unsigned char>(c)); });
    if (last == listText.rend())
        return 0;
    auto first = last;
    while (first != listText.rend() && IsDigit(static_cast<unsigned char>(*first)))
        ++first;
    long long n = 0;
    for (auto it = first.base(); it != last.base(); ++it)
        n = std::min(n * 10 + (*it - '0'), kMaxParam);
    return static_cast<int>(n);
}

} // namespace

void TListTables::ListTableWord(const TControl& w)
{
    switch (w.word) {
    case Word::list:
        lists_.emplace_back();
        break;
    case Word::listlevel:
        if (!lists_.empty())
            lists_.back().levels.emplace_back();
        break;
    case Word::levelnfc:
        // \levelnfc and \levelstartat set the last level of the last list; before any \listlevel
        // they are dropped.
        if (!lists_.empty() && !lists_.back().levels.empty())
            lists_.back().levels.back().format = w.param;
        break;
    case Word::levelstartat:
        if (!lists_.empty() && !lists_.back().levels.empty())
            lists_.back().levels.back().start = w.param;
        break;
    case Word::listid:
        if (!lists_.empty())
            lists_.back().id = w.param;
        break;
    default:
        break;
    }
}

void TListTables::ListOverrideWord(const TControl& w)
{
    switch (w.word) {
    case Word::listoverride:
        overrides_.emplace_back();
        break;
    case Word::listid:
        if (!overrides_.empty())
            overrides_.back().listId = w.param;
        break;
    case Word::ls:
        if (!overrides_.empty())
            overrides_.back().ls = w.param;
        break;
    default:
        break;
    }
}

const ListLevel* TListTables::FindListLevel(long long ls, long long level) const
{
    // The first override with this \ls whose list exists and has levels decides; an override whose
    // list is missing or empty falls through to the next override with the same \ls.
    for (const ListOverride& o : overrides_) {
        if (o.ls != ls)
            continue;
        for (const ListDef& l : lists_) {
            if (l.id != o.listId || l.levels.empty())
                continue;
            const std::size_t i =
                level >= 0 && static_cast<std::size_t>(level) < l.levels.size() ? std::size_t(level) : 0;
            return &l.levels[i];
        }
    }
    return nullptr;
}

void TListTables::ResolveNumbering(const ParaProps& p, TParaAttributes& a) const
{
    long long start = 1;
    // A \ls list the tables describe wins over an older \pn numbering of the same paragraph; a list
    // they do not describe is taken as bulleted.
    if (const ListLevel* level = p.list >= 0 ? FindListLevel(p.list, p.level) : nullptr) {
        // Format 23 gives a bullet, 255 gives no numbering, and any other value gives numbering in
        // the format FromLevelFormat picks.
        a.Numbering = level->format == 23 ? nsBullet : level->format == 255 ? nsNone : nsNumbering;
        a.NumberFormat = FromLevelFormat(level->format);
        a.ListLevel = static_cast<int>(std::clamp(p.level, 0LL, static_cast<long long>(kMaxListLevel)));
        a.ListId = ClampInt(p.list, kMaxParam);
        start = level->start;
    } else if (p.hasNumbering) {
        a.Numbering = p.pn.numbering;
        a.NumberFormat = p.pn.format;
        a.ListLevel = static_cast<int>(std::clamp(p.pn.level, 0LL, static_cast<long long>(kMaxListLevel)));
        start = p.pn.start;
    } else if (p.list >= 0) {
        a.Numbering = nsBullet;
        a.ListLevel = static_cast<int>(std::clamp(p.level, 0LL, static_cast<long long>(kMaxListLevel)));
        a.ListId = ClampInt(p.list, kMaxParam);
    }
    // With no numbering, the level, list id and format are reset, so \pnlvlcont or a format-255
    // level leaves no trace of a list.
    if (a.Numbering == nsNone) {
        a.ListLevel = 0;
        a.ListId = -1;
        a.NumberFormat = nfDecimal;
    } else if (a.Numbering == nsNumbering) {
        const int shown = ListTextNumber(listText_);
        // A positive number in the list text wins: "4." gives 4 whatever the start. With no
        // digits, a start of -3 is raised to 0.
        a.Number = shown > 0 ? shown : ClampInt(std::max(start, 0LL), kMaxParam);
        a.NumberLabel = ListTextLabel(listText_);
    }
}

void NumberingWord(PnProps& p, const TControl& w)
{
    switch (w.word) {
    case Word::pnlvlblt:
        p.numbering = nsBullet;
        // \pnlvlblt and \pnlvlbody each set level 0.
        p.level = 0;
        break;
    case Word::pnlvlbody:
        p.numbering = nsNumbering;
        p.level = 0;
        break;
    case Word::pnlvl:
        if (w.hasParam) {
            p.numbering = nsNumbering;
            // \pnlvl1 to \pnlvl9 give levels 0 to 8; out-of-range values are clamped, so \pnlvl12
            // gives 8 and \pnlvl0 gives 0. A bare \pnlvl changes nothing.
            p.level = std::clamp(w.param, 1LL, 9LL) - 1;
        }
        break;
    case Word::pnlvlcont:
        // Only the numbering is turned off; the level, format and start already set stay as they
        // are.
        p.numbering = nsNone;
        break;
    case Word::pnucrm:
        p.format = nfUpperRoman;
        break;
    case Word::pnlcrm:
        p.format = nfLowerRoman;
        break;
    case Word::pnucltr:
        p.format = nfUpperLetter;
        break;
    case Word::pnlcltr:
        p.format = nfLowerLetter;
        break;
    case Word::pndec: // \pnord, \pncard and \pnordt too: their numbers are digits here
        p.format = nfDecimal;
        break;
    case Word::pnstart:
        p.start = w.param;
        break;
    default:
        break;
    }
}

} // namespace kv::rtf::parse
