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

#include "KvPageFile.h"

class QString;

namespace kv::ui {

class TKvWebBrowser;

using kv::TKvLeftOutFile;
using kv::TKvPageFile;
using kv::TKvPageFileFound;
using kv::TKvPageFileLoader;
using kv::TKvPageRef;

// What goes with the page: its stylesheets and pictures that the loader found, each once, in the
// order the page names them, the page's base URL, and what was left out, each once.
struct TKvPageFiles {
    std::string baseUrl;
    std::vector<TKvPageFile> stylesheets;
    std::vector<TKvPageFile> pictures;
    std::vector<TKvLeftOutFile> leftOut;
};

// Walks the current document: its linked stylesheets, then its pictures (<img>, background
// attributes, url() in style attributes, <style> elements and the stylesheets found), each asked
// of the loader once. With checkOnly, pictures are only judged and carry no bytes. Without a
// document, nothing; EKvDocumentReadError when the document does not answer.
TKvPageFiles GatherPageFiles(const TKvWebBrowser& browser, const TKvPageFileLoader& load, bool checkOnly = false);

// A stylesheet's text: in the charset its media type names, else the one its @charset rule names
// (CSS Syntax, section 3.2), else UTF-8 when it is, else windows-1251; without that rule.
QString StylesheetText(const TKvPageFile& file);

// Whether the document shows anything: text, or what is seen without text (a picture, a table, a
// rule, a background). False without a document; EKvDocumentReadError when it does not answer.
bool PageShowsContent(const TKvWebBrowser& browser);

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
// its link. What files.leftOut names is left out: a picture's reference is emptied, a
// stylesheet's link removed, and so is every data: URI too long for a letter. Empty without a
// document; EKvDocumentReadError when the document does not answer.
std::string PageMarkup(const TKvWebBrowser& browser, const TKvPageFiles& files, const TKvMarkupForm& form);

} // namespace kv::ui
