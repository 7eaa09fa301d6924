// Every load of a letter ends: a document the browser does not show within the editor's load time
// limit is given up with a message box, and the letter before stays; a document that takes its
// time but shows is not given up. The emptiness of a new letter is judged once the browser has
// finished with it, so a page with text is never refused for a stylesheet that came late.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NetLayerTestServer.h"
#include "ScriptedServer.h"
#include "UiTestSupport.h"
#include "Unit1.h"

using namespace kvtest;

namespace {

// A web server on 127.0.0.1 that answers every request with the same document, each after the delay.
class LateServer {
public:
    LateServer(std::string contentType, std::string body, int delayMs)
        : contentType_(std::move(contentType)), body_(std::move(body)), delayMs_(delayMs)
    {
        fd_ = ListenOn("127.0.0.1", 16, port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LateServer()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }
    std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, PatientMs) <= 0)
                    break;
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            for (int waited = 0; waited < delayMs_ && !stop_; waited += 10)
                ::usleep(10000);
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType_ +
                                      "\r\nContent-Length: " + std::to_string(body_.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body_;
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string contentType_, body_;
    int delayMs_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LoadTimeLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dialogs().Reset();
        dir = TempDir();
    }
    void TearDown() override
    {
        form.WebBrowser1->SetLoadTimeLimit(kv::ui::TKvWebBrowser::kLoadTimeLimitMs);
        form.N22Click();
        Dialogs().Reset();
    }

    // The ways a page becomes the letter: "Загрузить" and "Импорт".
    struct Way {
        const char* name;
        void (TForm1::*command)();
    };
    static constexpr Way kWays[] = {{"load", &TForm1::N8Click}, {"import", &TForm1::N11Click}};

    void Open(const Way& way, const std::string& path)
    {
        Dialogs().AnswerFiles({path});
        (form.*way.command)();
    }
    // A letter with text to stand before the one a test opens.
    void OpenLetterBefore()
    {
        Open(kWays[1], WriteFile(dir, "before.html", "<p>The letter before</p>"));
        ASSERT_TRUE(Dialogs().boxes.empty());
        ASSERT_NE(form.WebBrowser1->ShownText().find("The letter before"), std::string::npos);
    }
    bool Shows(const std::string& text) { return form.WebBrowser1->ShownText().find(text) != std::string::npos; }

    TForm1& form = kvtest::MainWindow();
    std::string dir;
};

TEST_F(LoadTimeLimit, ADocumentNeverShownIsGivenUpAtTheLimitAndTheLetterBeforeStays)
{
    const int limitMs = 2000;
    SilentListener silent;
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        Dialogs().Reset();
        OpenLetterBefore();
        form.WebBrowser1->SetLoadTimeLimit(limitMs);
        // A document from a server that never answers: its first byte never comes.
        Stopwatch watch;
        Open(way, "http://127.0.0.1:" + std::to_string(silent.Port()) + "/never.html");
        const int64_t took = watch.Ms();
        form.WebBrowser1->SetLoadTimeLimit(kv::ui::TKvWebBrowser::kLoadTimeLimitMs);
        EXPECT_GE(took, limitMs);
        EXPECT_LT(took, HangCeilingMs(limitMs));
        ASSERT_EQ(Dialogs().boxes.size(), 1u);
        EXPECT_EQ(Dialogs().boxes[0].text,
                  Ansi(u8"Документ never.html не удалось показать: он не открылся за 2 с. Письмо осталось прежним."));
        EXPECT_EQ(Dialogs().boxes[0].caption, form.Caption());
        EXPECT_TRUE(Shows("The letter before"));
        EXPECT_NE(form.TakeLetter(true).text.find("The letter before"), std::string::npos);
        EXPECT_EQ(form.StatusBar1->PanelText(1), Ansi(u8" Готово"));
        EXPECT_TRUE(form.ProgressBar1->isHidden());
        EXPECT_EQ(form.ListBox2->Item(0), Ansi(u8"> Кодировка: windows-1251"));
    }
}

TEST_F(LoadTimeLimit, ADocumentSlowerThanUsualButShownInTimeIsNotGivenUp)
{
    const int delayMs = 1500;
    LateServer server("text/html", "<p>The late letter</p>", delayMs);
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        Dialogs().Reset();
        OpenLetterBefore();
        form.WebBrowser1->SetLoadTimeLimit(4 * delayMs);
        Stopwatch watch;
        Open(way, server.Url("late.html"));
        EXPECT_GE(watch.Ms(), delayMs);
        EXPECT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;
        EXPECT_TRUE(Shows("The late letter"));
        EXPECT_FALSE(Shows("The letter before"));
    }
}

// A named pipe is never read to its end, nor is a device: either is refused before anything
// changes, under every name a letter file may have.
TEST_F(LoadTimeLimit, ADocumentThatIsNoRegularFileIsRefusedBeforeAnythingChanges)
{
    std::vector<std::string> documents;
    for (const char* name : {"pipe.txt", "pipe.rtf", "pipe.html", "pipe.mht"}) {
        documents.push_back(dir + "/" + name);
        ASSERT_EQ(::mkfifo(documents.back().c_str(), 0600), 0);
    }
    documents.push_back(dir + "/zero.txt");
    ASSERT_EQ(::symlink("/dev/zero", documents.back().c_str()), 0);
    for (const Way& way : kWays) {
        for (const std::string& document : documents) {
            SCOPED_TRACE(std::string(way.name) + " " + document);
            Dialogs().Reset();
            OpenLetterBefore();
            form.ListBox2->Add("a line of the report");
            Open(way, document);
            ASSERT_EQ(Dialogs().boxes.size(), 1u);
            EXPECT_EQ(Dialogs().boxes[0].text, Ansi(u8"Документ ") + document.substr(dir.size() + 1) +
                                                   Ansi(u8" не удалось прочитать: это не обычный файл. Письмо "
                                                        u8"осталось прежним."));
            EXPECT_TRUE(Shows("The letter before"));
            EXPECT_EQ(form.ListBox2->Item(form.ListBox2->Count() - 1), "a line of the report");
        }
    }
}

// A page is laid out only once its stylesheets are in: one that an imported stylesheet holds back
// shows its text late (as the first import of a session may find it), and is a letter all the same.
TEST_F(LoadTimeLimit, APageWithTextIsNeverRefusedForAStylesheetThatComesLate)
{
    LateServer server("text/css", "p { color: rgb(4, 5, 6) }", 1000);
    WriteFile(dir, "own.css", "@import url(\"" + server.Url("late.css") + "\");\np { margin: 1px }\n");
    const std::string page =
        WriteFile(dir, "page.html",
                  "<html><head><link rel=\"stylesheet\" href=\"own.css\"></head><body><p>Text of the letter</p>");
    for (const Way& way : kWays) {
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::string(way.name) + " " + std::to_string(i));
            Dialogs().Reset();
            OpenLetterBefore();
            Open(way, page);
            EXPECT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;
            EXPECT_TRUE(Shows("Text of the letter"));
            EXPECT_NE(form.TakeLetter(true).text.find("Text of the letter"), std::string::npos);
        }
    }
}

} // namespace
