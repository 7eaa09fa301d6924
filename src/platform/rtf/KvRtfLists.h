// Lists of rich text: the list tables (\listtable, \listoverridetable), the older per-paragraph
// numbering (\pn), and what a numbered paragraph shows. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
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
    void ListTableWord(const std::string& w, long long param);
    void ListOverrideWord(const std::string& w, long long param);

    // The numbering of a paragraph into a: its \ls list as the tables describe it, else its \pn
    // numbering; listText is what the paragraph's list marker shows (\listtext, \pntext).
    void ResolveNumbering(const ParaProps& p, const std::string& listText, TParaAttributes& a) const;

private:
    // The list level a \ls list gives a level, or null when the tables do not describe the list.
    const ListLevel* FindListLevel(long long ls, long long level) const;

    std::vector<ListDef> lists_;
    std::vector<ListOverride> overrides_;
};

// A word of a \pn group.
void NumberingWord(PnProps& p, const std::string& w, bool hasParam, long long param);

} // namespace kv::rtf::parse
