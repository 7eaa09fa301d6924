// Qt's own texts (message-box and dialog buttons, the file dialog, the editor's context menu) in
// the user's language.
#pragma once

#include <QLocale>

namespace kv::ui {

// Installs Qt's translations for the locale's user-interface languages from Qt's translations
// directory; true when the base module's catalogue was found. English needs none and gives false.
// Installing again replaces what an earlier call installed.
bool InstallQtTranslations(const QLocale& locale = QLocale::system());
// Takes them out again: Qt speaks English.
void RemoveQtTranslations();

} // namespace kv::ui
