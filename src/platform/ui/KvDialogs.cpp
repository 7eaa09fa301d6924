#include "KvDialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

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

int TQtDialogService::MessageBox(QWidget* owner, const std::string& text, const std::string& caption, TMsgKind kind)
{
    switch (kind) {
    case TMsgKind::mkYesNo:
        return QMessageBox::question(owner, ToQ(caption), ToQ(text), QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::Yes) == QMessageBox::Yes
                   ? mrYes
                   : mrNo;
    case TMsgKind::mkError:
        QMessageBox::critical(owner, ToQ(caption), ToQ(text));
        return mrOk;
    case TMsgKind::mkInformation:
        break;
    }
    QMessageBox::information(owner, ToQ(caption), ToQ(text));
    return mrOk;
}

bool TQtDialogService::InputQuery(const std::string& caption, const std::string& prompt, std::string& value)
{
    bool ok = false;
    const QString r = QInputDialog::getText(nullptr, ToQ(caption), ToQ(prompt), QLineEdit::Normal, ToQ(value), &ok);
    if (ok)
        value = FromQ(r);
    return ok;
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
    if (!request.defaultExt.empty())
        dlg.setDefaultSuffix(ToQ(request.defaultExt));
    if (!request.initialDir.empty())
        dlg.setDirectory(ToQ(request.initialDir));
    if (!request.fileName.empty())
        dlg.selectFile(ToQ(request.fileName));
    TFileDialogResult result;
    if (dlg.exec() != QDialog::Accepted)
        return result;
    result.accepted = true;
    for (const QString& f : dlg.selectedFiles())
        result.files.push_back(FromQ(f));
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
    if (!r.accepted || r.files.empty())
        return false;
    Files = r.files;
    FileName = r.files.front();
    FilterIndex = r.filterIndex;
    return true;
}

} // namespace kv::ui
