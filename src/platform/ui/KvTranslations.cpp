#include "KvTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>
#include <vector>

namespace kv::ui {

namespace {

std::vector<std::unique_ptr<QTranslator>>& Installed()
{
    static std::vector<std::unique_ptr<QTranslator>> translators;
    return translators;
}

} // namespace

bool InstallQtTranslations(const QLocale& locale)
{
    RemoveQtTranslations();
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    bool base = false;
    // The base module holds the dialogs and buttons; the browser module the editor's menu.
    for (const char* module : {"qtbase", "qtwebengine"}) {
        auto t = std::make_unique<QTranslator>();
        if (!t->load(locale, QLatin1String(module), QStringLiteral("_"), dir))
            continue;
        if (!QCoreApplication::installTranslator(t.get()))
            continue;
        if (QLatin1String(module) == QLatin1String("qtbase"))
            base = true;
        Installed().push_back(std::move(t));
    }
    return base;
}

void RemoveQtTranslations()
{
    for (const auto& t : Installed())
        QCoreApplication::removeTranslator(t.get());
    Installed().clear();
}

} // namespace kv::ui
