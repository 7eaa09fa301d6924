// A web archive as the letter editor shows it. The browser shows an archive from its own parts,
// and some archives it cannot show as they are:
// - a page saved from the disk (its parts at file: URLs, as Chromium and word processors save
//   one): the browser shows an archive in a sandbox that may not show local files, so the page
//   would show without its pictures and stylesheets, which its letter still carries;
// - a page that names one part both as a stylesheet (<link rel="stylesheet">, an @import of a
//   <style> or of a stylesheet) and otherwise (a picture, a background): the browser then never
//   finishes loading the part for either, and the page never shows.
// The shown form is the same archive, written by the program's archive writer, with
// - every file: location under TMhtArchive::kShownHost with the same path, and the page's and
//   the stylesheets' own mentions of those locations moved with them (relative references follow
//   their page);
// - a stylesheet part named both ways also at a location of its own, which the page's
//   stylesheet link or @import names instead; a link or an @import that names a part which is no
//   stylesheet (a picture, a text) styles nothing and is left out of the shown page.
// Whether a part is named otherwise is judged by its file name among the words of the pages and
// stylesheets (comments left out), so that a relative and an absolute reference count alike; a
// name that stands elsewhere by chance only gives a stylesheet a location of its own for nothing.
// What the letter takes from the shown page is what it took from the archive: its linked
// stylesheets go into it as <style> whatever location named them, its pictures by their own
// locations.
#pragma once

#include <string>

class TMhtArchive;

// The archive to show instead of the given one; empty when it shows as it is.
std::string ShownArchive(const TMhtArchive& archive);
