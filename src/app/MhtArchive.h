// A web archive (MHTML, RFC 2557) that the letter was imported from, read with the engine's own
// message reader and kept in memory: its parts, found again by Content-ID (a cid: URL, RFC 2392)
// or by Content-Location, are the letter's pictures and stylesheets.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TMhtArchive {
public:
    struct TPart {
        std::string contentType; // the whole header value, parameters included
        std::string contentId;   // without the angle brackets
        std::string location;
        std::shared_ptr<const std::string> bytes;
    };

    // Reads the archive file; raises the platform's file error when it cannot be read. Parts the
    // reader cannot make out are left out; what came before them stays.
    static std::shared_ptr<const TMhtArchive> Read(const std::string& path);
    static std::shared_ptr<const TMhtArchive> FromBytes(std::string_view data);

    // The part a URL names: a cid: URL by its Content-ID, else (and any other URL) by the
    // Content-Location it equals (also once percent-escapes are undone on both sides); nullptr
    // when none does.
    const TPart* Find(std::string_view url) const;
    const std::vector<TPart>& Parts() const { return parts_; }

    // Where the parts of a page saved from the disk stand once the archive is shown (RFC 2606
    // keeps .invalid for names that never resolve: no reader reaches it); see ShownArchive.h.
    static constexpr std::string_view kShownHost = "http://archive.korvata.invalid/";

private:
    std::vector<TPart> parts_;
    // Where each name stands among the parts: an archive of a large page has thousands of them.
    std::unordered_map<std::string, size_t> byId_, byLocation_, byDecodedLocation_;
};
