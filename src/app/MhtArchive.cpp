#include "MhtArchive.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "KvIOHandler.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "MemoryAttachment.h"
#include "WebArchiveWriter.h"
#include "client/KvMessageClient.h"
#include "message/KvMessage.h"
#include "message/KvText.h"

namespace {

// The top header block's content lines only: the rest (a "From: <Saved by Blink>" among them)
// says nothing about the parts, and an address the reader cannot parse would stop it.
bool IsContentHeader(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name = line.substr(0, colon);
    return kv::AnsiSameText(name, "Content-Type") || kv::AnsiSameText(name, "MIME-Version");
}

// The archive as the reader takes it: SMTP data, with every line that begins with "." given one
// more (RFC 5321, section 4.5.2) and a "." line at its end. A stylesheet's ".rule {" lines and a
// lone "." line come back as they were.
std::string AsWireText(std::string_view data)
{
    std::string wire;
    wire.reserve(data.size() + data.size() / 32 + 8);
    bool inHeaders = true;
    bool keepHeader = false;
    while (!data.empty()) {
        const size_t lf = data.find('\n');
        std::string_view line = data.substr(0, lf);
        data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (inHeaders) {
            if (line.empty()) {
                inHeaders = false;
            } else {
                if (line.front() != ' ' && line.front() != '\t')
                    keepHeader = IsContentHeader(line);
                if (!keepHeader)
                    continue;
            }
        }
        if (!line.empty() && line.front() == '.')
            wire += '.';
        wire.append(line);
        wire += "\r\n";
    }
    wire += ".\r\n";
    return wire;
}

std::string WithoutAngleBrackets(std::string id)
{
    id = kv::Trim(id);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
        id = id.substr(1, id.size() - 2);
    return id;
}

} // namespace

std::string PercentDecoded(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && kv::HexDigitValue(s[i + 1]) >= 0 && kv::HexDigitValue(s[i + 2]) >= 0) {
            out += char(kv::HexDigitValue(s[i + 1]) * 16 + kv::HexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::shared_ptr<const TMhtArchive> TMhtArchive::Read(const std::string& path)
{
    TMemoryStream file;
    file.LoadFromFile(path);
    return FromBytes(file.Data());
}

std::shared_ptr<const TMhtArchive> TMhtArchive::FromBytes(std::string_view data)
{
    auto archive = std::make_shared<TMhtArchive>();
    auto message = NewComponent<TKvMessage>();
    message->OnCreateAttachment = [](TKvMessage* m, const TStringList&, TKvAttachment*& part) {
        part = TMemoryAttachment::Create(m->MessageParts());
    };
    {
        // Declared so that the handler goes first, then the client.
        auto client = NewComponent<TKvMessageClient>();
        auto handler = NewComponent<TKvIOHandlerStream>(static_cast<TStream*>(new TStringStream(AsWireText(data))));
        client->SetIOHandler(handler.get());
        // The whole archive is in memory already: no line of it can take more than that, and a
        // page saved on one line (every part named by cid: on it) is still a page.
        handler->SetMaxLineLength(int(std::min<size_t>(data.size() + 16, size_t(INT_MAX))));
        try {
            client->ReadHeaders(*message, "");
            client->ReadBody(*message, ".");
        } catch (const EKvException&) {
            // What was read before the fault is kept.
        }
    }
    const TKvMessageParts& parts = message->MessageParts();
    for (int i = 0; i < parts.Count(); ++i) {
        const TKvMessagePart& part = *parts[i];
        TPart p;
        p.contentType = kv::Trim(part.Headers().HeaderValue("Content-Type"));
        p.contentId = WithoutAngleBrackets(part.ContentID());
        p.location = kv::Trim(part.ContentLocation());
        if (const auto* text = dynamic_cast<const TKvText*>(&part))
            p.bytes = std::make_shared<const std::string>(text->Body().Text());
        else if (const auto* memory = dynamic_cast<const TMemoryAttachment*>(&part))
            p.bytes = memory->Bytes();
        else
            continue;
        if (kv::StartsText("multipart/", p.contentType))
            continue;
        archive->parts_.push_back(std::move(p));
    }
    // The first part of each name is the one found, as a walk over the parts in order finds it.
    for (size_t i = 0; i < archive->parts_.size(); ++i) {
        const TPart& p = archive->parts_[i];
        if (!p.contentId.empty())
            archive->byId_.emplace(p.contentId, i);
        if (!p.location.empty()) {
            archive->byLocation_.emplace(p.location, i);
            archive->byDecodedLocation_.emplace(PercentDecoded(p.location), i);
        }
    }
    return archive;
}

const TMhtArchive::TPart* TMhtArchive::Find(std::string_view url) const
{
    if (url.empty())
        return nullptr;
    auto in = [&](const std::unordered_map<std::string, size_t>& index, const std::string& key) -> const TPart* {
        const auto it = index.find(key);
        return it == index.end() ? nullptr : &parts_[it->second];
    };
    if (kv::StartsText("cid:", url)) {
        if (const TPart* p = in(byId_, PercentDecoded(url.substr(4))))
            return p;
        // A part may also be named by a cid: URL as its Content-Location (RFC 2557, section 4.2,
        // allows any absolute URI there): Chromium names the page's own <style> elements so.
    }
    if (const TPart* p = in(byLocation_, std::string(url)))
        return p;
    return in(byDecodedLocation_, PercentDecoded(url));
}

namespace {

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

} // namespace

std::string TMhtArchive::Relocated() const
{
    // Only a location that begins "file:" as written can be found at a "file:" of a text.
    std::vector<std::string> moves;
    bool relocated = false;
    for (const TPart& p : parts_) {
        if (!kv::StartsText("file:", p.location))
            continue;
        relocated = true;
        if (p.location.compare(0, 5, "file:") == 0)
            moves.push_back(p.location);
    }
    if (!relocated)
        return {};
    const TLocationFinder finder(std::move(moves));
    std::vector<TWebArchivePart> shown;
    for (const TPart& p : parts_) {
        TWebArchivePart part;
        part.contentType = p.contentType;
        part.contentId = p.contentId;
        part.location = kv::StartsText("file:", p.location) ? ShownLocation(p.location) : p.location;
        part.bytes = p.bytes;
        if (p.bytes && (kv::StartsText("text/html", p.contentType) || kv::StartsText("text/css", p.contentType)))
            part.bytes = std::make_shared<const std::string>(MoveLocations(*p.bytes, finder));
        shown.push_back(std::move(part));
    }
    TStringStream out;
    WriteWebArchive(shown, out);
    return out.DataString();
}
