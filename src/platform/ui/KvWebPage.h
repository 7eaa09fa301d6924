// The browser's page as it is sent or saved: the pictures and linked stylesheets it refers to,
// found with the bytes that go with it, and its markup with those references pointed elsewhere.
//
// A mail reader fetches no stylesheet and can reach no file of the sender's: what the page shows
// from its own files must travel inside what is written. Which files those are, and where their
// bytes come from, is the caller's business (a loader); this unit only walks the page and writes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::ui {

class TKvWebBrowser;

// A file of the page: its absolute URL as the page refers to it, its media type (as the loader
// knows it; a stylesheet's may carry its charset) and its bytes.
struct TKvPageFile {
    std::string url;
    std::string mimeType;
    std::shared_ptr<const std::string> bytes;
};

// Finds the bytes behind a reference of the page; false leaves the reference as it is.
using TKvPageFileLoader = std::function<bool(const std::string& url, bool stylesheet, TKvPageFile& file)>;

// What goes with the page: its stylesheets and pictures that the loader found, each once, in the
// order the page names them, and the page's base URL.
struct TKvPageFiles {
    std::string baseUrl;
    std::vector<TKvPageFile> stylesheets;
    std::vector<TKvPageFile> pictures;
};

// Walks the current document: its linked stylesheets, then its pictures (<img>, background
// attributes, url() in style attributes, <style> elements and the stylesheets found), each asked
// of the loader once. Without a document, nothing; EKvDocumentReadError when the document does
// not answer.
TKvPageFiles GatherPageFiles(const TKvWebBrowser& browser, const TKvPageFileLoader& load);

// How the markup is written.
struct TKvMarkupForm {
    // The root element's own tags too; else what it holds (head and body), as a letter takes it.
    bool rootTags = false;
    // One <meta charset> first in the head and no other declaration, as a file needs; else the
    // page's own declarations are kept where they stand, rewritten to windows-1251.
    bool declareCharset = false;
    // Pictures (by absolute URL) that point at the given reference instead: "cid:...", a data:
    // URI, a path relative to the written file. Every other picture of the web stays at its
    // absolute URL.
    std::map<std::string, std::string> pictures;
};

// The document as markup in windows-1251 (characters it lacks as references, see FromQMarkup),
// its DOCTYPE first, with every stylesheet of files.stylesheets in a <style> element in place of
// its link. Empty without a document; EKvDocumentReadError when the document does not answer.
std::string PageMarkup(const TKvWebBrowser& browser, const TKvPageFiles& files, const TKvMarkupForm& form);

} // namespace kv::ui
