#include "KvWebBrowser.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "KvDialogs.h"
#include "KvExceptions.h"
#include "KvForms.h"
#include "KvLocalFiles.h"
#include "KvSavedPage.h"
#include "KvStreams.h"
#include "KvStylesheetLevels.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "KvUiText.h"

namespace kv::ui {

namespace {

// What every script of ours reads the document with. A letter is outside markup: an element's id
// or name becomes a property of window (in every script world) and a form field's name one of
// its form, so nothing here reads a property of the page's objects by name. The DOM is read
// through the getters and methods of the prototypes (the isolated world's own, which the page
// cannot reach), and our state (the element registry, the mark of a document we have seen) is an
// own property of the isolated world's window under a name made at random for each browser.
const char* const kPrelude = R"JS(
var kv = (function () {
  var W = window, D = document, O = Object, gd = O.getOwnPropertyDescriptor, styleOf = W.getComputedStyle;
  function get(C, n) { var f = gd(C.prototype, n).get; return function (o) { return f.call(o); }; }
  function set(C, n) { var f = gd(C.prototype, n).set; return function (o, v) { f.call(o, v); }; }
  function fn(C, n) { var f = gd(C.prototype, n).value; return function (o, a, b) { return f.call(o, a, b); }; }
  if (!gd(W, '%1')) O.defineProperty(W, '%1', { value: { els: [], seen: false } });
  var st = gd(W, '%1').value, design = gd(Document.prototype, 'designMode');
  return {
    doc: D, state: st,
    body: get(Document, 'body'), root: get(Document, 'documentElement'), doctype: get(Document, 'doctype'),
    charset: get(Document, 'characterSet'), readyState: get(Document, 'readyState'),
    compatMode: get(Document, 'compatMode'), implementation: get(Document, 'implementation'),
    designMode: function (v) { if (v !== undefined) design.set.call(D, v); return design.get.call(D); },
    newDocument: fn(DOMImplementation, 'createHTMLDocument'), importNode: fn(Document, 'importNode'),
    create: fn(Document, 'createElement'),
    doctypeName: get(DocumentType, 'name'), publicId: get(DocumentType, 'publicId'),
    systemId: get(DocumentType, 'systemId'),
    parent: get(Node, 'parentElement'), parentNode: get(Node, 'parentNode'), nodeName: get(Node, 'nodeName'),
    firstChild: get(Node, 'firstChild'), baseURI: get(Node, 'baseURI'),
    text: get(Node, 'textContent'), setText: set(Node, 'textContent'),
    insertBefore: fn(Node, 'insertBefore'), replaceChild: fn(Node, 'replaceChild'), remove: fn(Element, 'remove'),
    innerHTML: get(Element, 'innerHTML'), outerHTML: get(Element, 'outerHTML'), outerText: get(HTMLElement, 'outerText'),
    find: fn(Element, 'querySelectorAll'), findOne: fn(Element, 'querySelector'),
    attr: fn(Element, 'getAttribute'), hasAttr: fn(Element, 'hasAttribute'), setAttr: fn(Element, 'setAttribute'),
    removeAttr: fn(Element, 'removeAttribute'),
    styleSheets: get(Document, 'styleSheets'), ownerNode: get(StyleSheet, 'ownerNode'),
    cssRules: get(CSSStyleSheet, 'cssRules'),
    deleteRule: fn(CSSStyleSheet, 'deleteRule'), importedSheet: get(CSSImportRule, 'styleSheet'),
    computed: function (e, pseudo) { return styleOf.call(W, e, pseudo || null); },
    prop: fn(CSSStyleDeclaration, 'getPropertyValue'), rect: fn(Element, 'getBoundingClientRect'),
    keep: function (e) {
      if (!e) return -1;
      var r = st.els; if (r.length > 4096) r.length = 0;
      r.push(e); return r.length - 1;
    },
    el: function (i) { return st.els[i] || null; }
  };
})();
)JS";

// Takes out of the document's stylesheets every @import deeper than a letter takes them
// (kv::kMaxStylesheetImportLevel, as %1): what the letter leaves out, the editor does not show.
// The browser knows no such bound. The request filter refuses such a local stylesheet already
// (TKvStylesheetLevels); this is for those of a web archive, which the browser reads from the
// archive without a request. A local stylesheet's rules are closed to our scripts, and need not be
// open.
const char* const kPruneImports = R"JS(
(function () {
  function prune(sheet, level) {
    var rules;
    try { rules = kv.cssRules(sheet); } catch (e) { return; }
    for (var i = rules.length - 1; i >= 0; --i) {
      if (!(rules[i] instanceof CSSImportRule)) continue;
      if (level + 1 > %1) kv.deleteRule(sheet, i);
      else if (kv.importedSheet(rules[i])) prune(kv.importedSheet(rules[i]), level + 1);
    }
  }
  // What a <style> imports the page names itself, as it names a linked stylesheet.
  var sheets = kv.styleSheets(kv.doc);
  for (var s = 0; s < sheets.length; ++s) {
    var owner = kv.ownerNode(sheets[s]);
    prune(sheets[s], owner && kv.nodeName(owner) === 'STYLE' ? -1 : 0);
  }
})();
)JS";

[[noreturn]] void RaiseReadError()
{
    throw EKvDocumentReadError(Ansi(u8"Не удалось прочитать письмо из редактора."));
}

// What a letter may read from the disk, by what the document wants the file for. The document
// itself comes only from our own loads (the page refuses every other navigation). The letter's
// own rule decides the rest (TKvWebBrowser::AdmitLocalFile), the one the letter and the exports
// are made by, so the editor shows what goes out. The file is named by its URL, which holds its
// name as the system has it, whatever characters program text lacks.
bool AdmitLocalFile(const TKvWebBrowser& browser, TKvStylesheetLevels& levels, const QUrl& url,
                    QWebEngineUrlRequestInfo::ResourceType type)
{
    kv::TLocalFileName file;
    switch (type) {
    case QWebEngineUrlRequestInfo::ResourceTypeMainFrame:
        return true;
    case QWebEngineUrlRequestInfo::ResourceTypeImage:
        return browser.AdmitLocalFile && kv::TLocalFileName::FromFileUrl(url.toEncoded().toStdString(), file) &&
               browser.AdmitLocalFile(file);
    case QWebEngineUrlRequestInfo::ResourceTypeStylesheet: {
        // Read as the letter reads it, at the level of @import it stands at here: a stylesheet the
        // letter leaves out (too deep among others) is not shown either, and what one shown
        // imports stands a level deeper.
        if (!browser.LoadPageFile)
            return false;
        TKvPageRef ref;
        ref.url = url.toEncoded().toStdString();
        ref.kind = kv::TKvPageRefKind::rkStylesheet;
        ref.length = ref.url.size();
        ref.importLevel = levels.LevelOf(url);
        TKvPageFile sheet;
        std::string reason;
        if (browser.LoadPageFile(ref, sheet, reason) != TKvPageFileFound::pfFound)
            return false;
        levels.Given(ref.importLevel, StylesheetText(sheet),
                     sheet.baseUrl.empty() ? url : QUrl(QString::fromStdString(sheet.baseUrl)));
        return true;
    }
    default:
        return false;
    }
}

class TLocalFileFilter : public QWebEngineUrlRequestInterceptor {
public:
    explicit TLocalFileFilter(TKvWebBrowser* browser) : QWebEngineUrlRequestInterceptor(browser), browser_(browser) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QUrl url = info.requestUrl();
        if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
            levels_.Clear();
        if (url.isLocalFile() && !AdmitLocalFile(*browser_, levels_, url, info.resourceType()))
            info.block(true);
    }

private:
    TKvWebBrowser* browser_;
    TKvStylesheetLevels levels_;
};

// Waits for the answer of an asynchronous call of the page, letting Qt run meanwhile; the
// default value when none came in time.
template <class T, class Start> T Await(Start start, int timeoutMs)
{
    struct State {
        bool done = false;
        T value{};
        QEventLoop* loop = nullptr;
    };
    auto st = std::make_shared<State>();
    start([st](const T& v) {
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

} // namespace

// Every navigation of the page comes here first; the browser admits its own loads only.
class TKvLetterPage : public QWebEnginePage {
public:
    TKvLetterPage(QWebEngineProfile* profile, TKvWebBrowser* browser)
        : QWebEnginePage(profile, browser), browser_(browser)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        return browser_->AdmitNavigation(url, type, isMainFrame);
    }

private:
    TKvWebBrowser* browser_;
};

// ---- TKvHtmlElement --------------------------------------------------------------------------

TKvHtmlElement TKvHtmlElement::Parent() const
{
    if (!*this || generation_ != browser_->generation_)
        return {};
    return browser_->ElementFromScript(
        browser_->DomScript(QStringLiteral("var e = kv.el(%1); return e ? kv.keep(kv.parent(e)) : null;").arg(id_)));
}

std::string TKvHtmlElement::InnerHtml() const
{
    if (!*this || generation_ != browser_->generation_)
        return {};
    return FromQMarkup(
        browser_->ReadText(QStringLiteral("var e = kv.el(%1); return e ? kv.innerHTML(e) : null;").arg(id_)));
}

std::string TKvHtmlElement::OuterText() const
{
    if (!*this || generation_ != browser_->generation_)
        return {};
    return FromQ(browser_->ReadText(QStringLiteral("var e = kv.el(%1); return e ? kv.outerText(e) : null;").arg(id_)));
}

// ---- TKvWebBrowser ---------------------------------------------------------------------------

TKvWebBrowser::TKvWebBrowser(QWidget* parent) : QWebEngineView(parent), profile_(new QWebEngineProfile(this))
{
    QRandomGenerator* random = QRandomGenerator::system();
    stateKey_ = QStringLiteral("kv%1%2")
                    .arg(random->generate64(), 16, 16, QLatin1Char('0'))
                    .arg(random->generate64(), 16, 16, QLatin1Char('0'));
    // Off the record: the editor keeps nothing on disk between runs.
    profile_->setUrlRequestInterceptor(new TLocalFileFilter(this));
    auto* page = new TKvLetterPage(profile_, this);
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
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        // A refused navigation still reports a start and an end; neither is a load of ours. A
        // refused redirect of our own load reports only the end, which ends our load.
        const QUrl url = info.url();
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
            if (refused_.removeOne(url))
                refusedStarted_.append(url);
            else
                LoadStarted();
            return;
        }
        if (refusedStarted_.removeOne(url))
            return;
        refused_.removeOne(url);
        LoadFinished(info.status() == QWebEngineLoadingInfo::LoadSucceededStatus);
    });
    connect(page, &QWebEnginePage::loadProgress, this, [this](int p) { LoadProgress(p); });
    // A renderer that dies takes its load with it.
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
                readyState_ = rsComplete;
                rendererGone_ = true;
            });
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

void TKvWebBrowser::AskReadyState()
{
    // The new document is interactive once it has been parsed. The document that is being
    // replaced carries our mark, so its answer is not taken for the new one.
    const int gen = generation_;
    QPointer<TKvWebBrowser> self(this);
    page()->runJavaScript(DomScript(QStringLiteral("return kv.state.seen ? 'old' : kv.readyState(kv.doc);")),
                          QWebEngineScript::ApplicationWorld, [self, gen](const QVariant& v) {
                              if (!self || self->generation_ != gen || self->readyState_ >= rsInteractive ||
                                  self->readyState_ < rsLoading)
                                  return;
                              const QString st = v.toString();
                              if (st == QLatin1String("interactive") || st == QLatin1String("complete"))
                                  self->readyState_ = rsInteractive;
                          });
}

void TKvWebBrowser::LoadProgress(int percent)
{
    if (readyState_ >= rsLoading && readyState_ < rsInteractive) {
        if (readyState_ == rsLoading && percent > 0)
            readyState_ = rsLoaded;
        AskReadyState();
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
    // Queued before any script a caller runs after the load, so the new document is editable,
    // and shows only the imported stylesheets a letter carries, by the time anyone looks at it.
    // Its stylesheets have all loaded by now.
    const QString prune = QString::fromLatin1(kPruneImports).arg(kv::kMaxStylesheetImportLevel);
    page()->runJavaScript(
        DomScript(prune + (designModeOnLoad_ ? QStringLiteral("kv.state.seen = true; kv.designMode('on');")
                                             : QStringLiteral("kv.state.seen = true;"))),
        QWebEngineScript::ApplicationWorld);
    if (!tempFile_.empty()) {
        ::unlink(tempFile_.c_str());
        tempFile_.clear();
    }
}

QString TKvWebBrowser::DomScript(const QString& body) const
{
    return QStringLiteral("(function () { 'use strict';") + QString::fromLatin1(kPrelude).arg(stateKey_) + body +
           QStringLiteral("\n})()");
}

QString TKvWebBrowser::ReadText(const QString& body, int timeoutMs) const
{
    const QVariant v = RunScript(DomScript(body), timeoutMs);
    if (v.typeId() != QMetaType::QString)
        RaiseReadError();
    return v.toString();
}

void TKvWebBrowser::OwnLoad(const QUrl& url)
{
    rendererGone_ = false; // a load starts a new one
    ++ownLoads_;
    page()->load(url);
}

void TKvWebBrowser::OwnContent(const QByteArray& data, const QString& mimeType)
{
    rendererGone_ = false;
    ++ownLoads_;
    page()->setContent(data, mimeType);
}

bool TKvWebBrowser::AdmitNavigation(const QUrl& url, int type, bool mainFrame)
{
    if (mainFrame) {
        // Our loads are the only ones the browser itself starts as typed; a refresh, a link, a
        // form, a reload or a step in the history is the page's or the view's own.
        if (type == QWebEnginePage::NavigationTypeTyped && ownLoads_ > 0) {
            --ownLoads_;
            return true;
        }
        refused_.append(url);
        while (refused_.size() > 16)
            refused_.removeFirst();
        while (refusedStarted_.size() > 16)
            refusedStarted_.removeFirst();
    } else if (type == QWebEnginePage::NavigationTypeOther) {
        // A frame's first load; what it may read is the request filter's business.
        return true;
    }
    ++refusedCount_;
    return false;
}

void TKvWebBrowser::BeginLoad()
{
    readyState_ = rsLoading;
    loadStart_ = std::chrono::steady_clock::now();
}

bool TKvWebBrowser::LoadTimeLimitPassed() const
{
    return std::chrono::steady_clock::now() - loadStart_ >= std::chrono::milliseconds(loadTimeLimitMs_);
}

bool TKvWebBrowser::WaitUntilShown()
{
    // The browser tells of a load's progress only as its parts come in: a document parsed while
    // a part is still missing is asked whether it has been.
    constexpr auto kAskEvery = std::chrono::milliseconds(250);
    auto asked = std::chrono::steady_clock::now();
    while (readyState_ < rsInteractive) {
        if (LoadTimeLimitPassed()) {
            Stop();
            return false;
        }
        if (std::chrono::steady_clock::now() - asked >= kAskEvery) {
            AskReadyState();
            asked = std::chrono::steady_clock::now();
        }
        Application()->HandleMessage();
    }
    return true;
}

void TKvWebBrowser::WaitUntilFinished(const std::function<bool()>& enough)
{
    constexpr auto kAskEvery = std::chrono::milliseconds(250);
    auto asked = std::chrono::steady_clock::time_point();
    while (readyState_ != rsComplete && !LoadTimeLimitPassed()) {
        if (enough && std::chrono::steady_clock::now() - asked >= kAskEvery) {
            if (enough())
                return;
            asked = std::chrono::steady_clock::now();
        }
        Application()->HandleMessage();
    }
}

void TKvWebBrowser::Navigate(const std::string& target)
{
    BeginLoad();
    if (target == "about:blank") {
        // The control on the program's systems gave an empty document in the ANSI code page.
        OwnContent(QByteArray(), QStringLiteral("text/html;charset=windows-1251"));
        if (WaitUntilShown())
            WaitUntilFinished();
        return;
    }
    const QString t = ToQ(target);
    QUrl url;
    if (QFileInfo::exists(t))
        url = QUrl::fromLocalFile(QFileInfo(t).absoluteFilePath());
    else
        url = QUrl::fromUserInput(t);
    OwnLoad(url);
}

void TKvWebBrowser::Stop()
{
    page()->triggerAction(QWebEnginePage::Stop);
    // A load stopped before it got going reports no end of its own; stopped, it is over, and its
    // document, whatever became of it, is no longer the one a load waits for.
    if (readyState_ != rsComplete)
        page()->runJavaScript(DomScript(QStringLiteral("kv.state.seen = true;")), QWebEngineScript::ApplicationWorld);
    readyState_ = rsComplete;
}

QVariant TKvWebBrowser::RunScript(const QString& code, int timeoutMs) const
{
    // Without its process the page answers nothing; waiting for it would only hold the window.
    if (rendererGone_)
        return {};
    return Await<QVariant>(
        [&](auto answer) { page()->runJavaScript(code, QWebEngineScript::ApplicationWorld, answer); }, timeoutMs);
}

std::string TKvWebBrowser::ShownText() const
{
    if (!hasDocument_ || rendererGone_)
        return {};
    return FromQ(Await<QString>([&](auto answer) { page()->toPlainText(answer); }, 10000));
}

void TKvWebBrowser::SetDesignMode(const std::string& mode)
{
    const bool on = kv::AnsiSameText(mode, "On");
    RunScript(DomScript(on ? QStringLiteral("kv.designMode('on'); return true;")
                           : QStringLiteral("kv.designMode('off'); return true;")));
}

std::string TKvWebBrowser::DesignMode() const
{
    const QString m = RunScript(DomScript(QStringLiteral("return kv.designMode();"))).toString();
    return m == QLatin1String("on") ? "On" : "Off";
}

std::string TKvWebBrowser::Charset() const
{
    return FromQ(RunScript(DomScript(QStringLiteral("return kv.charset(kv.doc);"))).toString());
}

TKvHtmlElement TKvWebBrowser::ElementFromScript(const QString& code) const
{
    const QVariant v = RunScript(code);
    bool ok = false;
    const int id = v.toInt(&ok);
    if (!v.isValid() || !ok)
        RaiseReadError();
    if (id < 0)
        return {};
    return TKvHtmlElement(this, id, generation_);
}

TKvHtmlElement TKvWebBrowser::Body() const
{
    if (!hasDocument_)
        return {};
    return ElementFromScript(DomScript(QStringLiteral("return kv.keep(kv.body(kv.doc));")));
}

namespace {
// The browser guesses the encoding of undeclared bytes (plain ASCII passes for windows-1252); the
// program's own documents are cp1251, so a buffer that declares nothing is declared cp1251.
bool DeclaresCharset(const std::string& bytes)
{
    std::string head = bytes.substr(0, 1024);
    // ASCII case only: the bytes are the document's, whatever the user's locale.
    for (char& c : head)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return head.find("charset") != std::string::npos;
}
} // namespace

bool TKvWebBrowser::LoadFromBytes(const std::string& bytes)
{
    BeginLoad();
    const bool declared = DeclaresCharset(bytes);
    if (bytes.size() <= kDirectLoadLimit) {
        OwnContent(QByteArray::fromStdString(bytes),
                   declared ? QStringLiteral("text/html") : QStringLiteral("text/html;charset=windows-1251"));
    } else {
        // setContent goes through a data URL, which has a size limit.
        LoadThroughTempFile(declared ? bytes : "<meta charset=\"windows-1251\">" + bytes, ".htm");
    }
    if (!WaitUntilShown())
        return false;
    WaitUntilFinished();
    return true;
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
    OwnLoad(QUrl::fromLocalFile(ToQ(name)));
}

void TKvWebBrowser::ShowTextFile(const std::string& fileBytes)
{
    BeginLoad();
    const std::string text = kv::TextFileToAnsi(fileBytes);
    if (kv::IsUtf8TextFile(fileBytes)) {
        QString unicode = QString::fromUtf8(fileBytes.data(), qsizetype(fileBytes.size()));
        if (unicode.startsWith(QChar(0xFEFF)))
            unicode.remove(0, 1);
        std::string ansi;
        if (!TryFromQ(unicode, ansi)) {
            // The page the browser makes of a text file; the line after <pre> keeps a first empty
            // line, which the parser would drop.
            const std::string page = FromQMarkup(
                QStringLiteral("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                               "charset=windows-1251\"><meta name=\"color-scheme\" content=\"light dark\"></head>"
                               "<body><pre style=\"word-wrap: break-word; white-space: pre-wrap;\">\n") +
                unicode.toHtmlEscaped() + QStringLiteral("</pre></body></html>"));
            if (page.size() <= kDirectLoadLimit)
                OwnContent(QByteArray::fromStdString(page), QStringLiteral("text/html;charset=windows-1251"));
            else
                LoadThroughTempFile(page, ".htm");
            return;
        }
    }
    if (text.size() <= kDirectLoadLimit)
        OwnContent(QByteArray::fromStdString(text), QStringLiteral("text/plain;charset=windows-1251"));
    else
        LoadThroughTempFile(text, ".txt"); // the browser reads undeclared text as windows-1251
}

void TKvWebBrowser::ShowArchive(const std::string& bytes)
{
    BeginLoad();
    // The browser reads an archive from a file only.
    LoadThroughTempFile(bytes, ".mht");
}

bool TKvWebBrowser::SaveTo(const std::string& fileName, TSaveFormat format)
{
    if (!hasDocument_)
        return false;
    const TKvSavedForm form = format == sfMhtml          ? TKvSavedForm::WebArchive
                              : format == sfCompleteHtml ? TKvSavedForm::CompletePage
                                                         : TKvSavedForm::HtmlOnly;
    SavePage(*this, GatherPageFiles(*this, LoadPageFile), fileName, form, WriteWebArchive);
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
