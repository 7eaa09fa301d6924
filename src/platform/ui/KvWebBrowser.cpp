#include "KvWebBrowser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "KvDialogs.h"
#include "KvExceptions.h"
#include "KvForms.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "KvUiText.h"

namespace kv::ui {

namespace {

// The registry of element handles lives in the isolated world's own globals, so a new document
// starts with an empty one.
const QString kRegistry =
    QStringLiteral("var r = window.__kvEl || (window.__kvEl = []); if (r.length > 4096) r.length = 0;"
                   "function keep(e) { if (!e) return -1; r.push(e); return r.length - 1; }");

QString ElementScript(int id, const QString& body)
{
    return QStringLiteral("(function(){ var r = window.__kvEl || []; var e = r[%1]; if (!e) return null; %2 })()")
        .arg(id)
        .arg(body);
}

} // namespace

// ---- TKvHtmlElement --------------------------------------------------------------------------

TKvHtmlElement TKvHtmlElement::Parent() const
{
    if (!*this || generation_ != browser_->generation_)
        return {};
    return browser_->ElementFromScript(
        QStringLiteral("(function(){ %1 var e = r[%2]; return e ? keep(e.parentElement) : -1; })()")
            .arg(kRegistry)
            .arg(id_));
}

std::string TKvHtmlElement::InnerHtml() const
{
    if (!*this || generation_ != browser_->generation_)
        return {};
    return FromQ(browser_->RunScript(ElementScript(id_, QStringLiteral("return e.innerHTML;"))).toString());
}

std::string TKvHtmlElement::OuterText() const
{
    if (!*this || generation_ != browser_->generation_)
        return {};
    return FromQ(browser_->RunScript(ElementScript(id_, QStringLiteral("return e.outerText;"))).toString());
}

// ---- TKvWebBrowser ---------------------------------------------------------------------------

TKvWebBrowser::TKvWebBrowser(QWidget* parent) : QWebEngineView(parent), profile_(new QWebEngineProfile(this))
{
    // Off the record: the editor keeps nothing on disk between runs.
    auto* page = new QWebEnginePage(profile_, this);
    QWebEngineSettings* s = page->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setDefaultTextEncoding(QStringLiteral("windows-1251"));
    setPage(page);
    // A page starts when it is first used, and the view gets its drawing surface only then; a
    // window that gains such a surface after it was shown is made anew by Qt (taken off the
    // screen and shown again). Started here, with nothing to run, the window that holds the view
    // is shown once.
    page->runJavaScript(QString(), QWebEngineScript::ApplicationWorld);
    connect(page, &QWebEnginePage::loadStarted, this, [this] { LoadStarted(); });
    connect(page, &QWebEnginePage::loadProgress, this, [this](int p) { LoadProgress(p); });
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) { LoadFinished(ok); });
    // A renderer that dies takes its load with it.
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus, int) { readyState_ = rsComplete; });
    // A file the browser cannot show would become a download: the editor refuses it, and the
    // load that led there is over, so no wait is left hanging on it.
    connect(profile_, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* d) {
        if (d->isSavePageDownload())
            return;
        d->cancel();
        if (readyState_ != rsComplete) {
            readyState_ = rsComplete;
            hasDocument_ = true;
        }
    });
}

TKvWebBrowser::~TKvWebBrowser()
{
    // The page must go before its profile.
    QWebEnginePage* p = page();
    setPage(nullptr);
    delete p;
    if (!tempFile_.empty())
        ::unlink(tempFile_.c_str());
}

void TKvWebBrowser::LoadStarted()
{
    if (readyState_ == rsUninitialized || readyState_ == rsComplete)
        readyState_ = rsLoading;
}

void TKvWebBrowser::LoadProgress(int percent)
{
    if (readyState_ >= rsLoading && readyState_ < rsInteractive) {
        if (readyState_ == rsLoading && percent > 0)
            readyState_ = rsLoaded;
        // The new document is interactive once it has been parsed. The document that is being
        // replaced carries our mark, so its answer is not taken for the new one.
        const int gen = generation_;
        QPointer<TKvWebBrowser> self(this);
        page()->runJavaScript(QStringLiteral("window.__kvDoc === undefined ? document.readyState : 'old'"),
                              QWebEngineScript::ApplicationWorld, [self, gen](const QVariant& v) {
                                  if (!self || self->generation_ != gen || self->readyState_ >= rsInteractive)
                                      return;
                                  const QString st = v.toString();
                                  if (st == QLatin1String("interactive") || st == QLatin1String("complete"))
                                      self->readyState_ = rsInteractive;
                              });
    }
    if (OnProgressChange)
        Guarded([this, percent] { OnProgressChange(percent, 100); });
}

void TKvWebBrowser::LoadFinished(bool)
{
    // A failed load ends the same way: the waits must never outlive a load.
    ++generation_;
    readyState_ = rsComplete;
    hasDocument_ = true;
    // Queued before any script a caller runs after the load, so the new document is editable by
    // the time anyone looks at it.
    page()->runJavaScript(designModeOnLoad_ ? QStringLiteral("window.__kvDoc = 1; document.designMode = 'on';")
                                            : QStringLiteral("window.__kvDoc = 1;"),
                          QWebEngineScript::ApplicationWorld);
    if (!tempFile_.empty()) {
        ::unlink(tempFile_.c_str());
        tempFile_.clear();
    }
}

void TKvWebBrowser::WaitForLoad(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (readyState_ != rsComplete && t.elapsed() < timeoutMs)
        Application()->HandleMessage();
}

void TKvWebBrowser::Navigate(const std::string& target)
{
    readyState_ = rsLoading;
    if (target == "about:blank") {
        // The control on the program's systems gave an empty document in the ANSI code page.
        page()->setContent(QByteArray(), QStringLiteral("text/html;charset=windows-1251"));
        WaitForLoad(15000);
        return;
    }
    const QString t = ToQ(target);
    QUrl url;
    if (QFileInfo::exists(t))
        url = QUrl::fromLocalFile(QFileInfo(t).absoluteFilePath());
    else
        url = QUrl::fromUserInput(t);
    page()->load(url);
}

void TKvWebBrowser::Stop()
{
    page()->triggerAction(QWebEnginePage::Stop);
    // A load stopped before it got going reports no end of its own; stopped, it is over.
    readyState_ = rsComplete;
}

QVariant TKvWebBrowser::RunScript(const QString& code, int timeoutMs) const
{
    struct State {
        bool done = false;
        QVariant value;
        QEventLoop* loop = nullptr;
    };
    auto st = std::make_shared<State>();
    page()->runJavaScript(code, QWebEngineScript::ApplicationWorld, [st](const QVariant& v) {
        st->value = v;
        st->done = true;
        if (st->loop)
            st->loop->quit();
    });
    if (!st->done) {
        QEventLoop loop;
        st->loop = &loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        st->loop = nullptr;
    }
    return st->value;
}

void TKvWebBrowser::SetDesignMode(const std::string& mode)
{
    const bool on = kv::AnsiSameText(mode, "On");
    RunScript(on ? QStringLiteral("document.designMode = 'on'; true;")
                 : QStringLiteral("document.designMode = 'off'; true;"));
}

std::string TKvWebBrowser::DesignMode() const
{
    const QString m = RunScript(QStringLiteral("document.designMode")).toString();
    return m == QLatin1String("on") ? "On" : "Off";
}

std::string TKvWebBrowser::Charset() const
{
    return FromQ(RunScript(QStringLiteral("document.characterSet")).toString());
}

TKvHtmlElement TKvWebBrowser::ElementFromScript(const QString& code) const
{
    const QVariant v = RunScript(code);
    bool ok = false;
    const int id = v.toInt(&ok);
    if (!ok || id < 0)
        return {};
    return TKvHtmlElement(this, id, generation_);
}

TKvHtmlElement TKvWebBrowser::Body() const
{
    if (!hasDocument_)
        return {};
    return ElementFromScript(QStringLiteral("(function(){ %1 return keep(document.body); })()").arg(kRegistry));
}

namespace {
// The browser guesses the encoding of undeclared bytes (plain ASCII passes for windows-1252); the
// program's own documents are cp1251, so a buffer that declares nothing is declared cp1251.
bool DeclaresCharset(const std::string& bytes)
{
    std::string head = bytes.substr(0, 1024);
    for (char& c : head)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return head.find("charset") != std::string::npos;
}
} // namespace

void TKvWebBrowser::LoadFromBytes(const std::string& bytes)
{
    readyState_ = rsLoading;
    const bool declared = DeclaresCharset(bytes);
    if (bytes.size() <= kDirectLoadLimit) {
        page()->setContent(QByteArray::fromStdString(bytes),
                           declared ? QStringLiteral("text/html") : QStringLiteral("text/html;charset=windows-1251"));
    } else {
        // setContent goes through a data URL, which has a size limit.
        LoadThroughTempFile(declared ? bytes : "<meta charset=\"windows-1251\">" + bytes, ".htm");
    }
    WaitForLoad(60000);
}

void TKvWebBrowser::LoadThroughTempFile(const std::string& data, const char* suffix)
{
    // The temporary directory's name is plain ASCII, the same bytes for the program and the
    // system.
    std::string name = kv::sys::TempPath();
    if (!name.empty() && name.back() != '/')
        name += '/';
    name += std::string("korvata-letter-XXXXXX") + suffix;
    const int fd = ::mkstemps(name.data(), int(std::strlen(suffix)));
    if (fd < 0)
        kv::RaiseFileCreateError(name, errno);
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(name.c_str());
            kv::RaiseFileCreateError(name, err);
        }
        off += size_t(n);
    }
    ::close(fd);
    if (!tempFile_.empty())
        ::unlink(tempFile_.c_str());
    tempFile_ = name;
    page()->load(QUrl::fromLocalFile(ToQ(name)));
}

void TKvWebBrowser::ShowText(const std::string& text)
{
    readyState_ = rsLoading;
    if (text.size() <= kDirectLoadLimit)
        page()->setContent(QByteArray::fromStdString(text), QStringLiteral("text/plain;charset=windows-1251"));
    else
        LoadThroughTempFile(text, ".txt"); // the browser reads undeclared text as windows-1251
}

bool TKvWebBrowser::SaveSingleHtml(const std::string& fileName)
{
    // Written from the live document, so the user's edits are in the file. The page's own
    // declarations of its character set give way to one that matches the bytes written.
    const QVariant v = RunScript(QStringLiteral(
        "(function(){ var root = document.documentElement.cloneNode(true);"
        " var metas = root.querySelectorAll('meta');"
        " for (var i = 0; i < metas.length; ++i) { var m = metas[i];"
        "   if (m.hasAttribute('charset') || (m.getAttribute('http-equiv') || '').toLowerCase() == 'content-type')"
        "     m.parentNode.removeChild(m); }"
        " var mark = document.createElement('meta'); mark.setAttribute('charset', 'kv-charset');"
        " var head = root.querySelector('head') || root; head.insertBefore(mark, head.firstChild);"
        " var d = document.doctype ? '<!DOCTYPE ' + document.doctype.name + '>\\n' : '';"
        " return d + root.outerHTML; })()"));
    if (!v.isValid())
        return false;
    const QString html = v.toString();
    std::string bytes;
    const bool ansi = TryFromQ(html, bytes);
    if (!ansi) {
        const QByteArray utf8 = html.toUtf8();
        bytes.assign(utf8.constData(), size_t(utf8.size()));
    }
    const std::string mark = "<meta charset=\"kv-charset\">";
    const size_t at = bytes.find(mark);
    if (at != std::string::npos)
        bytes.replace(at, mark.size(), ansi ? "<meta charset=\"windows-1251\">" : "<meta charset=\"utf-8\">");
    TFileStream f(fileName, fmCreate);
    f.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    f.Flush();
    return true;
}

bool TKvWebBrowser::SaveTo(const std::string& fileName, TSaveFormat format)
{
    if (!hasDocument_)
        return false;
    if (format == sfSingleHtml)
        return SaveSingleHtml(fileName);
    // The browser's own save reports no reason when it cannot write; a file opened here first
    // gives the system's.
    const bool existed = kv::sys::FileExists(fileName);
    const int probe = kv::sys::OpenFile(fileName, O_WRONLY | O_CREAT, 0644);
    if (probe < 0)
        kv::RaiseFileCreateError(fileName, errno);
    ::close(probe);
    struct State {
        bool finished = false;
        bool ok = false;
        std::string reason;
    };
    auto st = std::make_shared<State>();
    QMetaObject::Connection c =
        connect(profile_, &QWebEngineProfile::downloadRequested, this, [st](QWebEngineDownloadRequest* d) {
            connect(d, &QWebEngineDownloadRequest::isFinishedChanged, d, [st, d] {
                if (!d->isFinished())
                    return;
                st->finished = true;
                st->ok = d->state() == QWebEngineDownloadRequest::DownloadCompleted;
                if (!st->ok)
                    st->reason = FromQ(d->interruptReasonString());
            });
        });
    page()->save(ToQ(fileName), format == sfMhtml ? QWebEngineDownloadRequest::MimeHtmlSaveFormat
                                                  : QWebEngineDownloadRequest::CompleteHtmlSaveFormat);
    QElapsedTimer t;
    t.start();
    while (!st->finished && t.elapsed() < 30000)
        Application()->HandleMessage();
    disconnect(c);
    if (!st->ok) {
        if (!existed)
            kv::sys::DeleteFile(fileName);
        throw EKvFileError("Cannot create file \"" + fileName + "\". " +
                           (st->reason.empty() ? kv::sys::SystemErrorText(EIO) : st->reason));
    }
    return true;
}

bool TKvWebBrowser::SaveAs()
{
    TSaveDialog dlg(window());
    dlg.Filter = FromQ(QStringLiteral(u"Веб-архив, один файл (*.mht)|*.mht;*.mhtml|"
                                      u"Веб-страница, полностью (*.html;*.htm)|*.html;*.htm|"
                                      u"Веб-страница, только HTML (*.html;*.htm)|*.html;*.htm"));
    dlg.DefaultExt = "mht";
    dlg.OverwritePrompt = true;
    dlg.PathMustExist = true;
    if (!dlg.Execute())
        return false;
    const TSaveFormat fmt = dlg.FilterIndex == 2 ? sfCompleteHtml : dlg.FilterIndex == 3 ? sfSingleHtml : sfMhtml;
    return SaveTo(dlg.FileName, fmt);
}

void TKvWebBrowser::Repaint()
{
    update();
    if (QWidget* w = focusProxy())
        w->repaint();
    repaint();
}

} // namespace kv::ui
