#include "KvRtfDestinations.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace kv::rtf::parse {

bool IsSkippedDestination(std::string_view w)
{
    static constexpr std::string_view kSkipped[] = {"info",
                                                    "stylesheet",
                                                    "object",
                                                    "header",
                                                    "headerl",
                                                    "headerr",
                                                    "headerf",
                                                    "footer",
                                                    "footerl",
                                                    "footerr",
                                                    "footerf",
                                                    "annotation",
                                                    "xe",
                                                    "tc",
                                                    "txe",
                                                    "rxe",
                                                    "pntxta",
                                                    "pntxtb",
                                                    "leveltext",
                                                    "levelnumbers",
                                                    "listname",
                                                    "revtbl",
                                                    "filetbl",
                                                    "rsidtbl",
                                                    "generator",
                                                    "themedata",
                                                    "colorschememapping",
                                                    "latentstyles",
                                                    "datastore",
                                                    "xmlnstbl",
                                                    "shprslt",
                                                    "shptxt",
                                                    "nonshppict",
                                                    "do",
                                                    "ftnsep",
                                                    "ftnsepc",
                                                    "ftncn",
                                                    "aftnsep",
                                                    "aftnsepc",
                                                    "aftncn",
                                                    "private",
                                                    "userprops",
                                                    "docvar",
                                                    "fchars",
                                                    "lchars",
                                                    "pgdsctbl",
                                                    "protusertbl",
                                                    "bkmkstart",
                                                    "bkmkend",
                                                    "comment",
                                                    "author",
                                                    "operator",
                                                    "title",
                                                    "subject",
                                                    "keywords",
                                                    "doccomm",
                                                    "company",
                                                    "manager",
                                                    "category",
                                                    "objdata",
                                                    "objclass",
                                                    "objname",
                                                    "result",
                                                    "blipuid",
                                                    "template",
                                                    "mmathPr",
                                                    "listpicture",
                                                    "panose",
                                                    "falt",
                                                    "fname",
                                                    "wgrffmtfilter",
                                                    "passwordhash",
                                                    "atnid",
                                                    "atnauthor",
                                                    "atntime",
                                                    "atnref",
                                                    "atrfstart",
                                                    "atrfend",
                                                    "nonesttables"};
    // Every control word of the text is looked up here: a sorted table, searched.
    static const std::vector<std::string_view> sorted = [] {
        std::vector<std::string_view> v(std::begin(kSkipped), std::end(kSkipped));
        std::sort(v.begin(), v.end());
        return v;
    }();
    return std::binary_search(sorted.begin(), sorted.end(), w);
}

} // namespace kv::rtf::parse
