#include "LetterViewSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "PythonRunner.h"
#include "TestFiles.h"
#include "UiTestSupport.h"
#include "Unit1.h"

namespace kvtest {

namespace {

std::string MeasureScript()
{
    return ReadFileBytes(SupportScriptPath("LetterView.js"));
}

LetterView ParseView(const QString& json)
{
    LetterView v;
    QJsonParseError e{};
    const QJsonObject o = QJsonDocument::fromJson(json.toUtf8(), &e).object();
    if (e.error != QJsonParseError::NoError) {
        v.error = "no view: " + json.left(300).toStdString();
        return v;
    }
    v.mode = o.value(QStringLiteral("mode")).toString().toStdString();
    v.text = o.value(QStringLiteral("text")).toString().toStdString();
    for (const QJsonValue p : o.value(QStringLiteral("pictures")).toArray())
        v.pictures.push_back(p.toString().toStdString());
    const QJsonObject probes = o.value(QStringLiteral("probes")).toObject();
    for (auto it = probes.begin(); it != probes.end(); ++it)
        v.probes[it.key().toStdString()] = it.value().toString().toStdString();
    return v;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const LetterView& v)
{
    out << "{mode " << v.mode << "; text \"" << v.text << "\"; pictures";
    for (const auto& p : v.pictures)
        out << " " << p;
    out << ";";
    for (const auto& [id, style] : v.probes)
        out << " #" << id << " [" << style << "]";
    if (!v.error.empty())
        out << "; error " << v.error;
    return out << "}";
}

bool ChromiumAvailable(std::string& why)
{
    if (!PythonAvailable()) {
        why = "no /usr/bin/python3";
        return false;
    }
    std::string out;
    if (RunPython({"-c", "import sys; sys.path.insert(0, '" + SupportScriptPath("") +
                             "'); import HeadlessChromium; print(HeadlessChromium.available())"},
                  out) != 0 ||
        out.find("True") == std::string::npos) {
        why = "no headless Chromium (Debian package chromium)";
        return false;
    }
    return true;
}

void ImportLetter(TForm1& form, const std::string& path)
{
    Dialogs().AnswerFiles({path});
    form.N11Click();
    // Pictures load after the document is interactive.
    WaitUntil([&] { return form.WebBrowser1->ReadyState() == kv::ui::TKvWebBrowser::rsComplete; }, 30000);
}

LetterView EditorView(TForm1& form)
{
    return ParseView(form.WebBrowser1->RunScript(QString::fromStdString(MeasureScript()), 30000).toString());
}

RecipientLetter RecipientView(const std::string& storedLetter, const std::string& screenshot)
{
    RecipientLetter r;
    std::vector<std::string> args = {SupportScriptPath("RecipientView.py"), storedLetter,
                                     SupportScriptPath("LetterView.js")};
    if (!screenshot.empty())
        args.push_back(screenshot);
    std::string out;
    if (RunPython(args, out, 180000) != 0) {
        r.error = "RecipientView.py failed: " + out;
        return r;
    }
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    if (o.contains(QStringLiteral("error"))) {
        r.error = o.value(QStringLiteral("error")).toString().toStdString();
        return r;
    }
    for (const QJsonValue part : o.value(QStringLiteral("structure")).toArray()) {
        std::vector<std::string> fields;
        for (const QJsonValue f : part.toArray())
            fields.push_back(f.isNull() ? std::string() : f.toString().toStdString());
        r.structure.push_back(fields);
    }
    r.html = o.value(QStringLiteral("html")).toString().toStdString();
    for (const QJsonValue m : o.value(QStringLiteral("missing")).toArray())
        r.missing.push_back(m.toString().toStdString());
    r.view = ParseView(o.value(QStringLiteral("view")).toString());
    return r;
}

std::vector<LetterView> SavedPageViews(const std::vector<std::string>& files)
{
    std::vector<std::string> args = {SupportScriptPath("PageView.py"), SupportScriptPath("LetterView.js")};
    args.insert(args.end(), files.begin(), files.end());
    std::string out;
    const int rc = RunPython(args, out, 300000);
    std::vector<LetterView> views;
    size_t at = 0;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        views.push_back(ParseView(QString::fromUtf8(out.substr(at, end - at))));
    if (rc != 0 || views.size() != files.size()) {
        views.resize(files.size());
        for (LetterView& v : views)
            if (v.error.empty() && v.mode.empty())
                v.error = "PageView.py failed: " + out.substr(at);
    }
    return views;
}

} // namespace kvtest
