// The letter editor's browser: a synchronous face over Qt WebEngine with the operations the main
// window needs of a browser control and its document. The letter is a document, not a web page:
// - the page's scripts never run; our own run in an isolated world and read the document only
//   through the DOM's own accessors, so no name the letter defines (an id, a form field's name)
//   can stand in for what they read;
// - the document never navigates: only the loads this class starts replace it (no refresh, no
//   link, no form, no history, no reload);
// - of local files it reads the letter itself, its pictures and its stylesheets by the rule the
//   letter is sent by (KvLocalFiles.h), nothing else (no frames, objects, embeds, scripts, fonts
//   or media from the disk).
#pragma once

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWebEngineView>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "KvExceptions.h"
#include "KvLocalFiles.h"
#include "KvSavedPage.h"
#include "KvWebPage.h"

class QWebEngineProfile;

// The document could not be read back (our script failed or got no answer): what the editor
// shows is not what a caller would get, so the caller must not go on with an empty letter.
KV_DECLARE_EXCEPTION(EKvDocumentReadError, EKvException, "");

namespace kv::ui {

class TKvWebBrowser;
class TKvLetterPage;

// An element of the current document; it goes stale when another document loads.
class TKvHtmlElement {
public:
    TKvHtmlElement() = default;
    explicit operator bool() const { return browser_ != nullptr && id_ >= 0; }
    // Each raises EKvDocumentReadError when the document does not answer; a stale element
    // (another document has loaded since) reads as none or empty.
    TKvHtmlElement Parent() const; // none at the root
    std::string InnerHtml() const; // without the element's own tags, cp1251
    std::string OuterText() const; // plain text, cp1251

private:
    friend class TKvWebBrowser;
    TKvHtmlElement(const TKvWebBrowser* b, int id, int generation) : browser_(b), id_(id), generation_(generation) {}
    const TKvWebBrowser* browser_ = nullptr;
    int id_ = -1;
    int generation_ = 0;
};

class TKvWebBrowser : public QWebEngineView {
public:
    enum TReadyState { rsUninitialized = 0, rsLoading = 1, rsLoaded = 2, rsInteractive = 3, rsComplete = 4 };
    enum TSaveFormat { sfMhtml = 1, sfCompleteHtml = 2, sfSingleHtml = 3 };

    explicit TKvWebBrowser(QWidget* parent = nullptr);
    ~TKvWebBrowser() override;

    // A URL or a file path; returns while the document loads. "about:blank" is an empty document
    // in windows-1251 and is there when the call returns.
    void Navigate(const std::string& target);
    // A text file as the document, from its bytes, in windows-1251 (kv::TextFileToAnsi reads it).
    // A UTF-8 file with signs cp1251 lacks shows as the browser shows a text file, but as a page,
    // the signs as references, so that they show and go into the letter. Returns while the
    // document loads, as Navigate does.
    void ShowTextFile(const std::string& fileBytes);
    // A web archive (MHTML) as the document, from its bytes. Returns while the document loads, as
    // Navigate does.
    void ShowArchive(const std::string& bytes);
    void Stop();
    int ReadyState() const { return readyState_; }

    // How long a load may take to show its document before the editor gives up on it: a document
    // the browser never shows (one from a server that never answers, a web archive the browser
    // cannot finish) would otherwise hold the window for good. A minute: the largest letters (a web archive of 4 * 10^4
    // parts) show in a quarter of it on a busy machine, and a user who waits on a hung document hears of it within the
    // minute. Counted from the start of the load.
    static constexpr int kLoadTimeLimitMs = 60000;
    void SetLoadTimeLimit(int ms) { loadTimeLimitMs_ = ms; }
    int LoadTimeLimit() const { return loadTimeLimitMs_; }
    // Lets window messages run until the document that is loading has been parsed (ready state
    // interactive). False when the load time limit passed first: the load is then stopped.
    bool WaitUntilShown();
    // Lets window messages run until the browser has finished with the document (its stylesheets
    // and pictures in: ready state complete), until enough() holds (asked now and then), or until
    // the load time limit has passed; a load not finished by then goes on.
    void WaitUntilFinished(const std::function<bool()>& enough = {});
    bool HasDocument() const { return hasDocument_; }

    void SetDesignMode(const std::string& mode); // "On" / "Off"
    std::string DesignMode() const;
    // On: every document that finishes loading from now on (a file, a buffer, "about:blank") is
    // switched into design mode as soon as it has loaded, so the letter stays editable whatever
    // replaced it.
    void SetDesignModeOnLoad(bool on) { designModeOnLoad_ = on; }
    bool DesignModeOnLoad() const { return designModeOnLoad_; }
    std::string Charset() const;
    // None without a document or without a body; EKvDocumentReadError when the document does not
    // answer.
    TKvHtmlElement Body() const;
    // The text the editor shows, as the browser itself lays it out (not read by our scripts), in
    // cp1251; empty when it cannot tell.
    std::string ShownText() const;
    // Navigations the document asked for and did not get (refresh, link, form, history, reload).
    int RefusedNavigations() const { return refusedCount_; }

    // Replaces the document by the given bytes (HTML; its character set as it declares, else
    // windows-1251) and returns once it has loaded, as WaitUntilShown and WaitUntilFinished wait
    // for it: false when it was not shown in time. Large buffers go through a temporary file.
    bool LoadFromBytes(const std::string& bytes);
    // Asks for a file and a format and saves the document there; false when cancelled. The type
    // chosen in the dialog decides the format.
    bool SaveAs();
    // Saves the live document (the user's edits included) with the pictures and stylesheets that
    // LoadPageFile finds for it, in windows-1251 (see SavePage). False without a document. A file
    // that cannot be written raises EKvFileError with its name and the reason, in Russian.
    bool SaveTo(const std::string& fileName, TSaveFormat format);
    // Where a saved page's own pictures and stylesheets come from; unset, none go with it. The
    // document shows a local stylesheet only when this gives it, at the level of @import the
    // stylesheet stands at.
    TKvPageFileLoader LoadPageFile;
    // Whether the document may show a local file as a picture; unset, it shows none.
    std::function<bool(const kv::TLocalFileName& file)> AdmitLocalFile;
    // What writes a web archive of the page (see KvSavedPage.h); the program sets it.
    TKvWebArchiveWriter WriteWebArchive;
    void Repaint();

    std::function<void(int progress, int progressMax)> OnProgressChange;

    // Our own script in the isolated world, run to its end; an invalid value when it failed.
    QVariant RunScript(const QString& code, int timeoutMs = 10000) const;
    // The body of a function in the isolated world, preceded by the names every script of ours
    // reads the document with ("kv": the DOM's own accessors, taken from the prototypes, and our
    // state, kept where the page cannot reach). What it returns is the script's value.
    QString DomScript(const QString& body) const;
    // DomScript(body) run to its end, its answer as text; EKvDocumentReadError when it gives no
    // text (it failed, or the document did not answer in time).
    QString ReadText(const QString& body, int timeoutMs = 10000) const;

    static constexpr size_t kDirectLoadLimit = 1024 * 1024;

private:
    friend class TKvHtmlElement;
    friend class TKvLetterPage;
    // Every load of ours starts with this: the document is loading from now on.
    void BeginLoad();
    bool LoadTimeLimitPassed() const;
    // Asks the document whether it has been parsed yet.
    void AskReadyState();
    void LoadStarted();
    void LoadProgress(int percent);
    void LoadFinished(bool ok);
    // Every load of ours goes through these, so the page admits it and nothing else.
    void OwnLoad(const QUrl& url);
    void OwnContent(const QByteArray& data, const QString& mimeType);
    bool AdmitNavigation(const QUrl& url, int type, bool mainFrame);
    TKvHtmlElement ElementFromScript(const QString& code) const;
    // Writes data to a new temporary file with the suffix and loads it; the file goes when the
    // load is over.
    void LoadThroughTempFile(const std::string& data, const char* suffix);

    QWebEngineProfile* profile_;
    QString stateKey_; // where our scripts keep their state in the page's window
    int ownLoads_ = 0; // loads of ours whose navigation has not been seen yet
    int refusedCount_ = 0;
    // Main-frame navigations refused and not yet over: their start and end are no load of ours.
    QList<QUrl> refused_;
    QList<QUrl> refusedStarted_;
    int readyState_ = rsUninitialized;
    int loadTimeLimitMs_ = kLoadTimeLimitMs;
    std::chrono::steady_clock::time_point loadStart_;
    bool hasDocument_ = false;
    bool designModeOnLoad_ = false;
    bool rendererGone_ = false; // the page's process has ended and no load has started another
    int generation_ = 0;        // documents loaded so far; stale elements and stale answers are refused
    std::string tempFile_;
};

} // namespace kv::ui
