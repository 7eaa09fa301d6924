#include "ShownArchive.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "HtmlScan.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "MhtArchive.h"
#include "WebArchiveWriter.h"

namespace {

// The last segment of a URL's path, percent-escapes undone: what relative and absolute
// references to one file have in common.
std::string FileNameOf(std::string_view url)
{
    url = url.substr(0, url.find_first_of("?#"));
    const size_t slash = url.rfind('/');
    return kv::PercentDecoded(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// ---- Stylesheets named also otherwise ------------------------------------------------------

bool IsMarkup(const TWebArchivePart& p)
{
    return p.bytes && kv::StartsText("text/html", p.contentType);
}

bool IsStyleText(const TWebArchivePart& p)
{
    return p.bytes && (kv::StartsText("text/html", p.contentType) || kv::StartsText("text/css", p.contentType));
}

// A reference that asks for a stylesheet: a page's <link rel="stylesheet"> or an @import rule
// of a page's <style> or of a stylesheet part. Where it stands in its part, what goes when it is
// left out, and the part it names.
struct TSheetReference {
    size_t in = 0; // the part it stands in
    size_t removeFrom = 0, removeTo = 0;
    size_t urlFrom = 0, urlTo = 0;
    enum TWritten { wrAttribute, wrQuotedAttribute, wrCss } written = wrCss;
    std::string url; // resolved
    const TMhtArchive::TPart* part = nullptr;
};

// Where the references of the part resolve from: its <base>, else its own location.
std::string BaseOf(const TWebArchivePart& page, const std::vector<TStartTag>& tags)
{
    const std::string_view html = *page.bytes;
    for (const TStartTag& t : tags) {
        const TStartTag::TAttribute* href = t.Attribute("href");
        if (t.name == "base" && href) {
            const std::string said = Resolved(page.location, t.Value(html, *href));
            return said.empty() ? page.location : said;
        }
    }
    return page.location;
}

void AddImports(const TMhtArchive& archive, size_t in, std::string_view css, size_t offset, const std::string& base,
                std::vector<TSheetReference>& into)
{
    for (const TCssImport& i : CssImports(css)) {
        TSheetReference r;
        r.in = in;
        r.removeFrom = offset + i.ruleFrom;
        r.removeTo = offset + i.ruleTo;
        r.urlFrom = offset + i.urlFrom;
        r.urlTo = offset + i.urlTo;
        r.url = Resolved(base, i.url);
        r.part = r.url.empty() ? nullptr : archive.Find(r.url);
        if (r.part)
            into.push_back(std::move(r));
    }
}

std::vector<TSheetReference> SheetReferences(const TMhtArchive& archive, const std::vector<TWebArchivePart>& parts)
{
    std::vector<TSheetReference> found;
    for (size_t in = 0; in < parts.size(); ++in) {
        const TWebArchivePart& p = parts[in];
        if (!p.bytes)
            continue;
        const std::string_view text = *p.bytes;
        if (kv::StartsText("text/css", p.contentType)) {
            AddImports(archive, in, text, 0, p.location, found);
            continue;
        }
        if (!IsMarkup(p))
            continue;
        const std::vector<TStartTag> tags = StartTags(text);
        const std::string base = BaseOf(p, tags);
        for (const TStartTag& t : tags) {
            if (t.name == "style") {
                AddImports(archive, in, text.substr(t.textFrom, t.textTo - t.textFrom), t.textFrom, base, found);
                continue;
            }
            const TStartTag::TAttribute* href = t.Attribute("href");
            const TStartTag::TAttribute* rel = t.Attribute("rel");
            if (t.name != "link" || !href || !rel || !HasToken(t.Value(text, *rel), "stylesheet"))
                continue;
            TSheetReference r;
            r.in = in;
            r.removeFrom = t.from;
            r.removeTo = t.to;
            r.urlFrom = href->valueFrom;
            r.urlTo = href->valueTo;
            r.written = href->quoted ? TSheetReference::wrQuotedAttribute : TSheetReference::wrAttribute;
            r.url = Resolved(base, t.Value(text, *href));
            r.part = r.url.empty() ? nullptr : archive.Find(r.url);
            if (r.part)
                found.push_back(std::move(r));
        }
    }
    return found;
}

// How often each of the names stands in the pages and stylesheets, as a word of its own: a
// reference of any kind, absolute or relative, in markup or in CSS. What stands in a comment
// (of HTML or of CSS) is no reference.
std::unordered_map<std::string, size_t> Mentions(const std::vector<TWebArchivePart>& parts,
                                                 const std::unordered_set<std::string>& names)
{
    std::unordered_map<std::string, size_t> count;
    const auto delimiter = [](char c) {
        return IsHtmlSpace(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == '<' || c == '>' || c == '=' ||
               c == ',' || c == ';' || c == '\\' || c == '&';
    };
    for (const TWebArchivePart& p : parts) {
        if (!IsStyleText(p))
            continue;
        const std::string_view text = *p.bytes;
        for (size_t i = 0; i < text.size();) {
            for (const auto& [open, close] :
                 {std::pair<std::string_view, std::string_view>{"<!--", "-->"}, {"/*", "*/"}}) {
                if (text.substr(i, open.size()) == open) {
                    const size_t end = text.find(close, i + open.size());
                    i = end == std::string_view::npos ? text.size() : end + close.size();
                }
            }
            if (i < text.size() && delimiter(text[i])) {
                ++i;
                continue;
            }
            const size_t from = i;
            while (i < text.size() && !delimiter(text[i]) && text.substr(i, 2) != "/*")
                ++i;
            if (i > from) {
                const std::string name = FileNameOf(text.substr(from, i - from));
                if (names.count(name) != 0)
                    ++count[name];
            }
        }
    }
    return count;
}

// A location of its own for a stylesheet part that stands at the URL: the URL with a query the
// archive names nothing with, so that the sheet's relative references lead where they led.
std::string OwnSheetLocation(const TMhtArchive& archive, const std::string& url,
                             const std::unordered_set<std::string>& taken)
{
    for (int n = 1;; ++n) {
        const std::string word = "korvata-stylesheet" + (n > 1 ? std::to_string(n) : std::string());
        const std::string own = kv::StartsText("cid:", url)
                                    ? url + "-" + word
                                    : url + (url.find('?') == std::string::npos ? "?" : "&") + word;
        if (!archive.Find(own) && taken.count(own) == 0)
            return own;
    }
}

// The URL as the reference writes it in place of what it said.
std::string Written(const std::string& url, TSheetReference::TWritten written)
{
    std::string out = written == TSheetReference::wrQuotedAttribute ? "" : "\"";
    for (const char c : url) {
        if (written != TSheetReference::wrCss && c == '&')
            out.append("&amp;");
        else if (written != TSheetReference::wrCss && c == '"')
            out.append("&quot;");
        else if (written == TSheetReference::wrCss && (c == '"' || c == '\\'))
            out.append(1, '\\').append(1, c);
        else
            out.push_back(c);
    }
    if (written != TSheetReference::wrQuotedAttribute)
        out.push_back('"');
    return out;
}

// Gives every stylesheet that a page names also otherwise a location of its own, and leaves out
// a reference for a stylesheet that names no stylesheet; true when anything changed.
bool SeparateStylesheets(const TMhtArchive& archive, std::vector<TWebArchivePart>& parts)
{
    const std::vector<TSheetReference> references = SheetReferences(archive, parts);
    if (references.empty())
        return false;
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, size_t> asSheet;
    for (const TSheetReference& r : references) {
        const std::string name = FileNameOf(r.url);
        names.insert(name);
        ++asSheet[name];
    }
    const std::unordered_map<std::string, size_t> mentions = Mentions(parts, names);
    // The edits of each part, by where they stand.
    std::unordered_map<size_t, std::vector<std::pair<std::pair<size_t, size_t>, std::string>>> edits;
    std::unordered_map<const TMhtArchive::TPart*, std::string> own;
    std::unordered_set<std::string> taken;
    for (const TSheetReference& r : references) {
        const std::string name = FileNameOf(r.url);
        const auto m = mentions.find(name);
        if (name.empty() || m == mentions.end() || m->second <= asSheet[name])
            continue;
        if (!kv::StartsText("text/css", r.part->contentType)) {
            edits[r.in].push_back({{r.removeFrom, r.removeTo}, std::string()});
            continue;
        }
        auto [it, added] = own.try_emplace(r.part);
        if (added) {
            it->second = OwnSheetLocation(archive, r.url, taken);
            taken.insert(it->second);
            TWebArchivePart copy;
            copy.contentType = r.part->contentType;
            copy.location = it->second;
            copy.bytes = r.part->bytes;
            parts.push_back(std::move(copy));
        }
        edits[r.in].push_back({{r.urlFrom, r.urlTo}, Written(it->second, r.written)});
    }
    for (auto& [in, list] : edits) {
        std::sort(list.begin(), list.end());
        const std::string& text = *parts[in].bytes;
        std::string out;
        size_t at = 0;
        for (const auto& [span, replacement] : list) {
            if (span.first < at)
                continue;
            out.append(text, at, span.first - at);
            out += replacement;
            at = span.second;
        }
        out.append(text, at, std::string::npos);
        parts[in].bytes = std::make_shared<const std::string>(std::move(out));
    }
    return !edits.empty();
}

// ---- Pages saved from the disk -------------------------------------------------------------

// "file:///C:/page.htm" and "file://server/page.htm" under the shown host, their paths kept.
std::string ShownLocation(std::string_view fileUrl)
{
    std::string_view path = fileUrl.substr(5);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return std::string(TMhtArchive::kShownHost) + std::string(path);
}

// Finds, at every place of a text, the longest of a set of locations that begins there, in one
// pass over the text however many locations there are: an archive of a large page has tens of
// thousands of them, and its page names every one. The locations are read from the end, so the
// set is a trie of the reversed locations with Aho-Corasick failure links: scanning the text
// backwards, the state at a place is the longest reversed location prefix that ends there, and the
// longest whole location that begins at that place is one link away.
class TLocationFinder {
public:
    explicit TLocationFinder(std::vector<std::string> locations)
    {
        for (std::string& l : locations)
            std::reverse(l.begin(), l.end());
        std::sort(locations.begin(), locations.end());
        locations.erase(std::unique(locations.begin(), locations.end()), locations.end());
        Build(locations);
    }

    // The places of the text where a location begins, in order, each with the length of the
    // longest one there.
    std::vector<std::pair<size_t, size_t>> Matches(std::string_view text) const
    {
        std::vector<std::pair<size_t, size_t>> found;
        uint32_t state = 0;
        for (size_t i = text.size(); i-- > 0;) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            uint32_t next;
            while ((next = Child(state, c)) == kNone && state != 0)
                state = fail_[state];
            state = next == kNone ? 0 : next;
            if (longest_[state] != 0)
                found.emplace_back(i, longest_[state]);
        }
        std::reverse(found.begin(), found.end());
        return found;
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // Nodes are numbered level by level, and the children of a node, in the order of their bytes,
    // follow each other: those of node v are first_[v] to first_[v + 1] - 1.
    void Build(const std::vector<std::string>& sorted)
    {
        struct Range {
            size_t from, to;
        };
        std::vector<Range> level{{0, sorted.size()}};
        byte_.push_back(0);
        longest_.push_back(0);
        for (size_t depth = 0; !level.empty(); ++depth) {
            std::vector<Range> next;
            for (Range r : level) {
                first_.push_back(uint32_t(byte_.size()));
                // The sorted locations below a node start with the one that ends there, if any.
                while (r.from < r.to && sorted[r.from].size() == depth)
                    ++r.from;
                for (size_t i = r.from; i < r.to;) {
                    const char c = sorted[i][depth];
                    size_t j = i;
                    while (j < r.to && sorted[j][depth] == c)
                        ++j;
                    byte_.push_back(static_cast<unsigned char>(c));
                    longest_.push_back(sorted[i].size() == depth + 1 ? uint32_t(depth + 1) : 0);
                    next.push_back({i, j});
                    i = j;
                }
            }
            level = std::move(next);
        }
        first_.push_back(uint32_t(byte_.size()));
        // Failure links level by level: a node's link is known before its children need it.
        fail_.assign(byte_.size(), 0);
        for (uint32_t v = 0; v < byte_.size(); ++v) {
            for (uint32_t child = first_[v]; child < first_[v + 1]; ++child) {
                uint32_t f = v == 0 ? kNone : fail_[v];
                uint32_t link = 0;
                for (; f != kNone; f = f == 0 ? kNone : fail_[f]) {
                    const uint32_t g = Child(f, byte_[child]);
                    if (g != kNone) {
                        link = g;
                        break;
                    }
                }
                fail_[child] = link;
                if (longest_[child] == 0)
                    longest_[child] = longest_[link];
            }
        }
    }

    uint32_t Child(uint32_t node, unsigned char c) const
    {
        const auto from = byte_.begin() + first_[node], to = byte_.begin() + first_[node + 1];
        const auto it = std::lower_bound(from, to, c);
        return it != to && *it == c ? uint32_t(it - byte_.begin()) : kNone;
    }

    std::vector<uint32_t> first_;
    std::vector<unsigned char> byte_;
    std::vector<uint32_t> fail_;
    // The length of the longest location whose reversed form ends the node's string; 0 for none.
    std::vector<uint32_t> longest_;
};

// The text with every location of the finder moved under the shown host, the longest one where
// several begin at the same place; a "file:" that begins no location stays as it is.
std::string MoveLocations(std::string_view text, const TLocationFinder& finder)
{
    const std::vector<std::pair<size_t, size_t>> matches = finder.Matches(text);
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    auto match = matches.begin();
    for (size_t hit; (hit = text.find("file:", at)) != std::string_view::npos;) {
        while (match != matches.end() && match->first < hit)
            ++match;
        out.append(text.substr(at, hit - at));
        if (match != matches.end() && match->first == hit) {
            out += ShownLocation(text.substr(hit, match->second));
            at = hit + match->second;
        } else {
            out += "file:";
            at = hit + 5;
        }
    }
    out.append(text.substr(at));
    return out;
}

// Moves every file: location under the shown host, and the mentions of them in the pages and
// stylesheets; false when no part stands at one.
bool Relocate(std::vector<TWebArchivePart>& parts)
{
    // Only a location that begins "file:" as written can be found at a "file:" of a text.
    std::vector<std::string> moves;
    bool relocated = false;
    for (const TWebArchivePart& p : parts) {
        if (!kv::StartsText("file:", p.location))
            continue;
        relocated = true;
        if (p.location.compare(0, 5, "file:") == 0)
            moves.push_back(p.location);
    }
    if (!relocated)
        return false;
    const TLocationFinder finder(std::move(moves));
    for (TWebArchivePart& p : parts) {
        if (kv::StartsText("file:", p.location))
            p.location = ShownLocation(p.location);
        if (IsStyleText(p))
            p.bytes = std::make_shared<const std::string>(MoveLocations(*p.bytes, finder));
    }
    return true;
}

} // namespace

std::string ShownArchive(const TMhtArchive& archive)
{
    std::vector<TWebArchivePart> parts;
    for (const TMhtArchive::TPart& p : archive.Parts()) {
        TWebArchivePart part;
        part.contentType = p.contentType;
        part.contentId = p.contentId;
        part.location = p.location;
        part.bytes = p.bytes;
        parts.push_back(std::move(part));
    }
    const bool separated = SeparateStylesheets(archive, parts);
    const bool relocated = Relocate(parts);
    if (!separated && !relocated)
        return {};
    TStringStream out;
    WriteWebArchive(parts, out);
    return out.DataString();
}
