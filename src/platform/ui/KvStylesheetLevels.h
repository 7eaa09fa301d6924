// The level of @import at which the browser asks for each local stylesheet of the document, as a
// letter counts levels (kv::kMaxStylesheetImportLevel), so that the editor refuses what the
// letter leaves out. The browser asks for a stylesheet only once it has read the one that
// imports it, and that one it asked for first: a stylesheet that none seen so far imports is one
// the page names itself (level 0), one that a stylesheet of level n imports stands at n + 1.
#pragma once

#include <QHash>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <vector>

namespace kv::ui {

// What the @import rules at the start of a stylesheet's text name, as written (CSS Cascade,
// section 6.1: after @charset and @layer statements only; a later one counts for nothing).
std::vector<QString> StylesheetImports(QStringView text);

class TKvStylesheetLevels {
public:
    // A new document: nothing of the old one counts.
    void Clear() { levels_.clear(); }
    int LevelOf(const QUrl& url) const;
    // A stylesheet the document is given at the level, with its text and the URL its relative
    // references lead from.
    void Given(int level, QStringView text, const QUrl& base);

private:
    static QString Key(const QUrl& url);
    QHash<QString, int> levels_;
};

} // namespace kv::ui
