// Lists of rich text: the list tables (\listtable, \listoverridetable), the older per-paragraph
// numbering (\pn), and what a numbered paragraph shows. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfControlWords.h"
#include "KvRtfState.h"

#include <string>
#include <vector>

namespace kv::rtf::parse {

struct ListLevel {
    long long format = 0; // \levelnfc
    long long start = 1;  // \levelstartat
};

struct ListDef {
    long long id = 0;
    std::vector<ListLevel> levels;
};

struct ListOverride {
    long long listId = 0;
    long long ls = -1;
};

class TListTables {
public:
    // A word of \listtable and one of \listoverridetable.
    void ListTableWord(const TControl& w);
    void ListOverrideWord(const TControl& w);

    // What the list marker of the next paragraph shows (\listtext, \pntext): kept for its number.
    void OpenListText() { listText_.clear(); }
    void ListTextChar(char c)
    {
        if (listText_.size() < kMaxCollected)
            listText_ += c;
    }
    // A paragraph ended: the next one has a marker of its own.
    void ParagraphEnded() { listText_.clear(); }

    // The numbering of a paragraph into a: its \ls list as the tables describe it, else its \pn
    // numbering, with the number its list text shows.
    void ResolveNumbering(const ParaProps& p, TParaAttributes& a) const;

private:
    // The list level a \ls list gives a level, or null when the tables do not describe the list.
    const ListLevel* FindListLevel(long long ls, long long level) const;

    std::vector<ListDef> lists_;
    std::vector<ListOverride> overrides_;
    std::string listText_;
};

// A word of a \pn group.
void NumberingWord(PnProps& p, const TControl& w);

} // namespace kv::rtf::parse
