#include "KvDialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>

#include "KvUiText.h"

namespace kv::ui {

namespace {

std::unique_ptr<TDialogService>& ServiceSlot()
{
    static std::unique_ptr<TDialogService> service = std::make_unique<TQtDialogService>();
    return service;
}

std::vector<std::string> SplitAt(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

std::string Trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ')
        ++b;
    while (e > b && s[e - 1] == ' ')
        --e;
    return s.substr(b, e - b);
}

} // namespace

TDialogService& Dialogs()
{
    return *ServiceSlot();
}

std::unique_ptr<TDialogService> SetDialogService(std::unique_ptr<TDialogService> service)
{
    auto old = std::move(ServiceSlot());
    ServiceSlot() = service ? std::move(service) : std::make_unique<TQtDialogService>();
    return old;
}

std::string TranslateFilter(const std::string& filter)
{
    if (filter.empty())
        return {};
    const auto parts = SplitAt(filter, '|');
    std::string out;
    for (size_t i = 0; i < parts.size(); i += 2) {
        std::string desc = Trimmed(parts[i]);
        const std::string masks = i + 1 < parts.size() ? parts[i + 1] : std::string("*");
        // Qt reads the patterns from the last bracketed group, so the description's own group,
        // written for people, makes way for ours.
        if (!desc.empty() && desc.back() == ')') {
            const size_t open = desc.rfind('(');
            if (open != std::string::npos)
                desc = Trimmed(desc.substr(0, open));
        }
        std::string patterns;
        for (const auto& m : SplitAt(masks, ';')) {
            std::string p = Trimmed(m);
            if (p.empty())
                continue;
            if (p == "*.*")
                p.assign(1, '*');
            if (!patterns.empty())
                patterns += ' ';
            patterns += p;
        }
        if (patterns.empty())
            patterns.push_back('*');
        if (!out.empty())
            out += ";;";
        if (desc.empty()) {
            out.append(patterns);
        } else {
            out.append(desc).append(" (").append(patterns).append(")");
        }
    }
    return out;
}

std::string FilterExtension(const std::string& filter, int filterIndex)
{
    if (filter.empty() || filterIndex < 1)
        return {};
    const auto parts = SplitAt(filter, '|');
    const size_t at = size_t(filterIndex - 1) * 2 + 1;
    if (at >= parts.size())
        return {};
    for (const auto& m : SplitAt(parts[at], ';')) {
        const std::string p = Trimmed(m);
        if (p.size() > 2 && p.compare(0, 2, "*.") == 0 && p.find_first_of("*?[.", 2) == std::string::npos)
            return p.substr(2);
    }
    return {};
}

int TQtDialogService::MessageBox(QWidget* owner, const std::string& text, const std::string& caption, TMsgKind kind)
{
    // The text often carries a file name, an entry or a system's reason: shown as text, never
    // rendered as markup (Qt's static boxes would guess).
    QMessageBox box(owner);
    box.setWindowTitle(ToQ(caption));
    box.setTextFormat(Qt::PlainText);
    box.setText(ToQ(text));
    switch (kind) {
    case TMsgKind::mkYesNo:
        box.setIcon(QMessageBox::Question);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        return box.exec() == QMessageBox::Yes ? mrYes : mrNo;
    case TMsgKind::mkError:
        box.setIcon(QMessageBox::Critical);
        break;
    case TMsgKind::mkInformation:
        box.setIcon(QMessageBox::Information);
        break;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return mrOk;
}

bool TQtDialogService::InputQuery(const std::string& caption, const std::string& prompt, std::string& value)
{
    QInputDialog dialog;
    dialog.setWindowTitle(ToQ(caption));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(ToQ(prompt));
    for (QLabel* label : dialog.findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);
    dialog.setTextValue(ToQ(value));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    value = FromQ(dialog.textValue());
    return true;
}

TFileDialogResult TQtDialogService::FileDialog(QWidget* owner, const TFileDialogRequest& request)
{
    QFileDialog dlg(owner, ToQ(request.title));
    dlg.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    if (request.save)
        dlg.setFileMode(QFileDialog::AnyFile);
    else
        dlg.setFileMode(request.allowMultiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dlg.setOption(QFileDialog::DontConfirmOverwrite, !request.overwritePrompt);
    const QStringList filters = ToQ(request.qtFilter).split(QStringLiteral(";;"), Qt::SkipEmptyParts);
    if (!filters.isEmpty()) {
        dlg.setNameFilters(filters);
        const int idx = request.filterIndex >= 1 && request.filterIndex <= filters.size() ? request.filterIndex : 1;
        dlg.selectNameFilter(filters[idx - 1]);
    }
    // The suffix added to a bare name follows the type the user picks.
    auto suffixFor = [&request](int filterIndex) {
        const std::string ext = FilterExtension(request.filter, filterIndex);
        return ToQ(ext.empty() ? request.defaultExt : ext);
    };
    if (request.save)
        dlg.setDefaultSuffix(suffixFor(request.filterIndex));
    else if (!request.defaultExt.empty())
        dlg.setDefaultSuffix(ToQ(request.defaultExt));
    if (request.save)
        QObject::connect(&dlg, &QFileDialog::filterSelected, &dlg, [&dlg, &filters, suffixFor](const QString& f) {
            dlg.setDefaultSuffix(suffixFor(int(filters.indexOf(f)) + 1));
        });
    if (!request.initialDir.empty())
        dlg.setDirectory(ToQ(request.initialDir));
    if (!request.fileName.empty())
        dlg.selectFile(ToQ(request.fileName));
    TFileDialogResult result;
    if (dlg.exec() != QDialog::Accepted)
        return result;
    result.accepted = true;
    for (const QString& f : dlg.selectedFiles()) {
        std::string name;
        if (TryFromQ(f, name))
            result.files.push_back(std::move(name));
        else
            result.refused.push_back(f.toStdString());
    }
    result.filterIndex = int(filters.indexOf(dlg.selectedNameFilter())) + 1;
    if (result.filterIndex < 1)
        result.filterIndex = 1;
    return result;
}

void ShowInformation(QWidget* owner, const std::string& text, const std::string& caption)
{
    Dialogs().MessageBox(owner, text, caption, TMsgKind::mkInformation);
}

int AskYesNo(const std::string& text, const std::string& caption)
{
    return Dialogs().MessageBox(nullptr, text, caption, TMsgKind::mkYesNo);
}

std::string InputBox(const std::string& caption, const std::string& prompt, const std::string& defaultValue)
{
    std::string value = defaultValue;
    if (!Dialogs().InputQuery(caption, prompt, value))
        return defaultValue;
    return value;
}

bool TOpenDialog::Execute()
{
    TFileDialogRequest req;
    req.save = save_;
    req.title = Title;
    req.filter = Filter;
    req.qtFilter = TranslateFilter(Filter);
    req.filterIndex = FilterIndex;
    req.initialDir = InitialDir;
    req.fileName = FileName;
    req.defaultExt = DefaultExt;
    req.allowMultiSelect = AllowMultiSelect;
    req.fileMustExist = FileMustExist;
    req.pathMustExist = PathMustExist;
    req.overwritePrompt = OverwritePrompt;
    TFileDialogResult r = Dialogs().FileDialog(owner_, req);
    if (!r.accepted)
        return false;
    if (!r.refused.empty())
        RefuseNames(r.refused);
    if (r.files.empty())
        return false;
    if (save_) {
        const std::string ext = FilterExtension(Filter, r.filterIndex);
        for (std::string& f : r.files)
            f = WithExtension(f, ext.empty() ? DefaultExt : ext);
    }
    Files = r.files;
    FileName = r.files.front();
    FilterIndex = r.filterIndex;
    return true;
}

std::string TOpenDialog::WithExtension(const std::string& path, const std::string& ext)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (ext.empty() || name.empty() || name.find('.') != std::string::npos)
        return path;
    return path + '.' + ext;
}

void TOpenDialog::RefuseNames(const std::vector<std::string>& systemNames) const
{
    std::string names;
    for (const std::string& n : systemNames)
        names += Ansi(u8"«") + kv::Utf8ToCp1251(n) + Ansi(u8"»\r\n");
    const std::string text =
        systemNames.size() == 1
            ? Ansi(u8"Файл ") + names.substr(0, names.size() - 2) +
                  Ansi(u8" не может быть открыт или сохранён: в его имени есть знаки, которых нет в кодировке "
                       u8"windows-1251 (они показаны как «?»).\r\nПереименуйте файл или выберите другой.")
            : Ansi(u8"Эти файлы не могут быть открыты или сохранены: в их именах есть знаки, которых нет в "
                   u8"кодировке windows-1251 (они показаны как «?»):\r\n") +
                  names + Ansi(u8"Переименуйте файлы или выберите другие.");
    const std::string caption =
        owner_ && owner_->window() ? FromQ(owner_->window()->windowTitle()) : std::string("Korvata");
    Dialogs().MessageBox(owner_, text, caption.empty() ? std::string("Korvata") : caption, TMsgKind::mkError);
}

} // namespace kv::ui
