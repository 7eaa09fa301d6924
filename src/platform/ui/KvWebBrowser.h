// The letter editor's browser: a synchronous face over Qt WebEngine with the operations the main
// window needs of a browser control and its document. Our own scripts run in an isolated world;
// the page's scripts never run, so an imported file cannot run code inside the editor.
#pragma once

#include <QPointer>
#include <QVariant>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <string>

#include "KvWebPage.h"

class QWebEngineProfile;

namespace kv::ui {

class TKvWebBrowser;

// An element of the current document; it goes stale when another document loads.
class TKvHtmlElement {
public:
    TKvHtmlElement() = default;
    explicit operator bool() const { return browser_ != nullptr && id_ >= 0; }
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
    // Plain text (cp1251) as the document, in windows-1251: a text file the program has read
    // (kv::TextFileToAnsi). Returns while the document loads, as Navigate does.
    void ShowText(const std::string& text);
    void Stop();
    int ReadyState() const { return readyState_; }
    bool HasDocument() const { return hasDocument_; }

    void SetDesignMode(const std::string& mode); // "On" / "Off"
    std::string DesignMode() const;
    // On: every document that finishes loading from now on (a file, a buffer, "about:blank") is
    // switched into design mode as soon as it has loaded, so the letter stays editable whatever
    // replaced it.
    void SetDesignModeOnLoad(bool on) { designModeOnLoad_ = on; }
    bool DesignModeOnLoad() const { return designModeOnLoad_; }
    std::string Charset() const;
    TKvHtmlElement Body() const;

    // Replaces the document by the given bytes (HTML; its character set as it declares, else
    // windows-1251) and returns once it has loaded. Large buffers go through a temporary file.
    void LoadFromBytes(const std::string& bytes);
    // Asks for a file and a format and saves the document there; false when cancelled. The type
    // chosen in the dialog decides the format.
    bool SaveAs();
    // Saves the live document (the user's edits included) with the pictures and stylesheets that
    // LoadPageFile finds for it, in windows-1251 (see SavePage). False without a document. A file
    // that cannot be written raises EKvFileError with its name and the reason, in Russian.
    bool SaveTo(const std::string& fileName, TSaveFormat format);
    // Where a saved page's own pictures and stylesheets come from; unset, none go with it.
    TKvPageFileLoader LoadPageFile;
    void Repaint();

    std::function<void(int progress, int progressMax)> OnProgressChange;

    // Our own script in the isolated world, run to its end; an invalid value when it failed.
    QVariant RunScript(const QString& code, int timeoutMs = 10000) const;

    static constexpr size_t kDirectLoadLimit = 1024 * 1024;

private:
    friend class TKvHtmlElement;
    void WaitForLoad(int timeoutMs);
    void LoadStarted();
    void LoadProgress(int percent);
    void LoadFinished(bool ok);
    TKvHtmlElement ElementFromScript(const QString& code) const;
    // Writes data to a new temporary file with the suffix and loads it; the file goes when the
    // load is over.
    void LoadThroughTempFile(const std::string& data, const char* suffix);

    QWebEngineProfile* profile_;
    int readyState_ = rsUninitialized;
    bool hasDocument_ = false;
    bool designModeOnLoad_ = false;
    int generation_ = 0; // documents loaded so far; stale elements and stale answers are refused
    std::string tempFile_;
};

} // namespace kv::ui
