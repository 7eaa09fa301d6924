// Writer round trip: a seeded generator builds a few hundred letters as the mailing run fills its
// message (subjects and names in ASCII and Cyrillic, long words, "," ";" and quotes; HTML and plain
// text with lines that begin with "." and lines over 1000 characters; 0 to 3 attachments with
// random names in every transfer encoding a MIME letter offers for them), writes each as the SMTP
// session does (through the message writer, dot-stuffed, ended by "."), and reads it back with
// Python's email package and with this engine's reader: subject, sender name, text and every
// attachment's name and exact bytes must come back.
//
// The seed is fixed, so a failure repeats; KORVATA_ROUNDTRIP_SEED and KORVATA_ROUNDTRIP_COUNT
// choose others. A failing letter is printed whole (seed, index, what differs, the wire text).
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "MemoryClient.h"
#include "PythonRunner.h"
#include "TestFiles.h"
#include "headers/KvCoderHeader.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

unsigned EnvNumber(const char* name, unsigned fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? unsigned(std::strtoul(v, nullptr, 10)) : fallback;
}

struct Letter {
    int index = 0;
    char headerEncoding = 'B';
    std::string subject;       // cp1251
    std::string senderName;    // cp1251, "" for none
    std::string senderAddress; //
    bool html = false;
    std::string textTransfer;
    std::vector<std::string> lines; // cp1251
    struct File {
        std::string name;     // cp1251
        std::string transfer; // as the caller set it
        std::string bytes;
    };
    std::vector<File> files;
    std::string wire; // as the SMTP session sends it, up to and with the final "." line
};

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    int Range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool Chance(int percent) { return Range(1, 100) <= percent; }
    template <class T> const T& Pick(const std::vector<T>& items)
    {
        return items[size_t(Range(0, int(items.size()) - 1))];
    }

    std::string LongWord(bool cyrillic)
    {
        std::string w;
        const int n = Range(40, 130);
        for (int i = 0; i < n; ++i)
            w += cyrillic ? char(0xC0 + Range(0, 63)) : char('a' + Range(0, 25));
        return w;
    }

    std::string Word()
    {
        static const std::vector<std::string> ascii = {"report", "Price", "hello", "Invoice", "data", "Q4", "2026",
                                                       "x",      "a.b",   "50%",   "re:",     "(c)",  "and"};
        static const std::vector<std::string> cyrillic = {Cp("Прайс-лист"), Cp("декабрь"), Cp("Привет"), Cp("мир"),
                                                          Cp("Счёт"),       Cp("отчёт"),   Cp("Ёж"),     Cp("юбилей"),
                                                          Cp("ЖЭК"),        Cp("№5")};
        static const std::vector<std::string> marks = {",", ";", "\"", "\"quoted\"", "a,b,c", "x;y", "'", "-", "!"};
        const int kind = Range(1, 100);
        std::string w;
        if (kind <= 40)
            w = Pick(ascii);
        else if (kind <= 75)
            w = Pick(cyrillic);
        else if (kind <= 88)
            w = Pick(marks);
        else
            w = LongWord(Chance(50));
        if (Chance(15))
            w += Pick(std::vector<std::string>{",", ";", "\"", ",bcd,efg"});
        return w;
    }

    std::string Words(int lo, int hi)
    {
        std::string s;
        const int n = Range(lo, hi);
        for (int i = 0; i < n; ++i)
            s += (i ? " " : "") + Word();
        return s;
    }

    std::string ShortWords(int lo, int hi)
    {
        static const std::vector<std::string> words = {
            "Ivan",       "Doe,",    "John",          "\"Boss\"",  "a\\b", "(c)", "O'Neil",   Cp("Иван"),
            Cp("Петров"), Cp("ООО"), Cp("«Ромашка»"), Cp("Ёлкин"), "Dr.",  ";",   Cp("Счёт,")};
        std::string s;
        const int n = Range(lo, hi);
        for (int i = 0; i < n; ++i)
            s += (i ? " " : "") + Pick(words);
        return s;
    }

    std::string TextLine()
    {
        const int kind = Range(1, 100);
        std::string line;
        if (kind <= 8)
            return "";
        if (kind <= 12)
            return ".";
        if (kind <= 22)
            line = ".";
        if (kind >= 93) {
            // Over 1000 characters.
            while (line.size() < 1000)
                line += Word() + " ";
            line += "end";
            return line;
        }
        return line + Words(1, 14);
    }

    std::string FileName()
    {
        static const std::vector<std::string> pieces = {"report",
                                                        Cp("Прайс-лист"),
                                                        Cp("декабрь"),
                                                        " ",
                                                        "\"",
                                                        "'",
                                                        ",",
                                                        ";",
                                                        "(1)",
                                                        "#",
                                                        "&",
                                                        "+",
                                                        "%",
                                                        "=",
                                                        "a b",
                                                        Cp("ё Ж"),
                                                        "x"};
        std::string name;
        const int n = Range(1, 6);
        for (int i = 0; i < n; ++i)
            name += Pick(pieces);
        if (Chance(15))
            for (int i = 0; i < 4; ++i)
                name += Pick(pieces) + Cp("длинное имя файла");
        name = kv::Trim(name);
        if (name.empty())
            name = "file";
        return name + Pick(std::vector<std::string>{".bin", ".pdf", ".txt", Cp(".тест"), ""});
    }

    // Text-like data for the transfer encodings that send data as it stands: lines of printable
    // ASCII (7bit) or of 8-bit letters too, CR LF line ends, some lines that begin with ".", now
    // and then a line over 998 octets (which makes the writer send Base64), with or without a
    // last line end.
    std::string RawData(bool eightBit)
    {
        std::string data;
        const int lines = Range(0, 30);
        const bool overlong = Chance(20);
        for (int i = 0; i < lines; ++i) {
            std::string line;
            if (Chance(15))
                line += '.';
            const int n = overlong && i == lines / 2 ? Range(999, 1500) : Range(0, 120);
            for (int k = 0; k < n; ++k)
                line += eightBit && Chance(30) ? char(0xC0 + Range(0, 63)) : char(Range(32, 126));
            data += line;
            if (i + 1 < lines || Chance(50))
                data += "\r\n";
        }
        return data;
    }

    std::string RandomBytes()
    {
        std::string data;
        const int n = Chance(10) ? 0 : Range(1, 4000);
        for (int i = 0; i < n; ++i)
            data += char(Range(0, 255));
        if (Chance(20))
            data += ".\r\n.\n..\r\r\n";
        return data;
    }

private:
    std::mt19937 rng_;
};

Letter Generate(unsigned seed, int index)
{
    Generator g(seed * 7919u + unsigned(index));
    Letter l;
    l.index = index;
    l.headerEncoding = g.Chance(50) ? 'B' : 'Q';
    l.subject = g.Words(1, 12);
    // A display name as people have them: short enough for one encoded word. (Python's email
    // package puts a blank between two adjacent encoded words of a display name, where RFC 2047
    // and this engine's reader join them; subjects are long here and show the joining.)
    l.senderName.clear();
    if (!g.Chance(15)) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::string name = g.ShortWords(1, 3);
            const std::string encoded =
                EncodeHeaderText(name, "()[]<>:;.,@\\\"", l.headerEncoding, bit8, "windows-1251");
            if (encoded.find("\r\n") == std::string::npos) {
                l.senderName = name;
                break;
            }
        }
    }
    l.senderAddress = "sender" + std::to_string(index) + "@example.ru";
    l.html = g.Chance(50);
    l.textTransfer = g.Pick(std::vector<std::string>{"", "", "", "quoted-printable", "base64", "7bit", "8bit"});
    const int lines = g.Range(1, 20);
    if (l.html)
        l.lines.push_back("<html><body>");
    for (int i = 0; i < lines; ++i)
        l.lines.push_back(l.html && g.Chance(50) ? "<p>" + g.TextLine() + "</p>" : g.TextLine());
    if (l.html)
        l.lines.push_back("</body></html>");
    const int files = g.Range(0, 3);
    for (int i = 0; i < files; ++i) {
        Letter::File f;
        f.name = g.FileName();
        f.transfer = g.Pick(std::vector<std::string>{"", "base64", "quoted-printable", "7bit", "8bit", "binary"});
        if (f.transfer == "7bit" || f.transfer == "8bit" || f.transfer == "binary")
            f.bytes = g.RawData(f.transfer != "7bit");
        else
            f.bytes = g.RandomBytes();
        l.files.push_back(std::move(f));
    }
    return l;
}

// Fills the message as the mailing run does and writes it as the SMTP session does.
void Write(Letter& l, const fs::path& dir)
{
    auto m = NewComponent<TKvMessage>();
    const char letter = l.headerEncoding;
    m->OnInitializeISO = [letter](TTransfer&, char& encoding, std::string& charSet) {
        encoding = letter;
        charSet = "windows-1251";
    };
    m->SetContentType("multipart/mixed");
    m->SetCharSet("windows-1251");
    m->SetSubject(l.subject);
    m->From().SetAddress(l.senderAddress);
    m->From().SetName(l.senderName);
    m->Recipients().Add()->SetAddress("rcpt@example.org");
    TStringList body;
    for (const std::string& line : l.lines)
        body.Add(line);
    TKvText* text = TKvText::Create(m->MessageParts(), &body);
    text->SetContentType(l.html ? "text/html" : "text/plain");
    text->SetCharSet("windows-1251");
    text->SetContentTransfer(l.textTransfer);
    for (size_t i = 0; i < l.files.size(); ++i) {
        const fs::path path = dir / ("source-" + std::to_string(l.index) + "-" + std::to_string(i));
        {
            std::ofstream out(path, std::ios::binary);
            out << l.files[i].bytes;
        }
        TKvAttachmentFile* file = TKvAttachmentFile::Create(m->MessageParts(), path.string());
        file->SetFileName(l.files[i].name);
        file->SetContentTransfer(l.files[i].transfer);
    }
    TStringStream wire;
    m->WriteToStream(wire);
    l.wire = wire.DataString();
    m.reset();
    for (size_t i = 0; i < l.files.size(); ++i)
        fs::remove(dir / ("source-" + std::to_string(l.index) + "-" + std::to_string(i)));
}

// Line ends as CR LF or LF alike, no line ends at the end.
std::string Normalized(std::string text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string ExpectedText(const Letter& l)
{
    std::string s;
    for (size_t i = 0; i < l.lines.size(); ++i)
        s += (i ? "\n" : "") + l.lines[i];
    return Normalized(s);
}

// The received name as the reader keeps it: only what is unsafe in a file name goes.
std::string SafeFileName(const std::string& name)
{
    std::string out;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 32 && std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos)
            out += c;
    return out;
}

// Whether the attachment went out as it stands (the writer sends Base64 for data with a line over
// 998 octets instead).
bool IsRawTransfer(const Letter::File& f)
{
    if (f.transfer != "7bit" && f.transfer != "8bit" && f.transfer != "binary")
        return false;
    size_t length = 0;
    bool dot = false;
    for (char c : f.bytes) {
        if (c == '\r' || c == '\n') {
            length = 0;
            continue;
        }
        if (length == 0)
            dot = c == '.';
        if (++length + (dot ? 1 : 0) > 998)
            return false;
    }
    return true;
}

std::string LfLineEnds(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

std::string Describe(const Letter& l)
{
    std::ostringstream s;
    s << "letter " << l.index << " (seed " << EnvNumber("KORVATA_ROUNDTRIP_SEED", 20261215) << ", header words "
      << l.headerEncoding << ", text " << (l.html ? "html" : "plain") << " '" << l.textTransfer << "', "
      << l.files.size() << " attachment(s):";
    for (const auto& f : l.files)
        s << " [" << kv::Cp1251ToUtf8(f.name) << " '" << f.transfer << "' " << f.bytes.size() << " bytes]";
    s << ")\n--- wire ---\n" << (l.wire.size() > 30000 ? l.wire.substr(0, 30000) + "\n[...]" : l.wire);
    return s.str();
}

// What RoundTripCheck.py found in each letter, by the letter's path.
struct PythonReading {
    std::string subject, name, text, error;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> defects;
};

std::map<std::string, PythonReading> ReadPythonReport(const std::string& out)
{
    std::map<std::string, PythonReading> read;
    std::istringstream lines(out);
    std::string line, current;
    while (std::getline(lines, line)) {
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "letter")
            current = rest;
        else if (key == "subject")
            read[current].subject = kvtest::FromHexText(rest);
        else if (key == "name")
            read[current].name = kvtest::FromHexText(rest);
        else if (key == "text")
            read[current].text = kvtest::FromHexText(rest);
        else if (key == "file") {
            const size_t sp2 = rest.find(' ');
            read[current].files.emplace_back(kvtest::FromHexText(rest.substr(0, sp2)),
                                             kvtest::FromHexText(rest.substr(sp2 + 1)));
        } else if (key == "defect")
            read[current].defects.push_back(rest);
        else if (key == "error")
            read[current].error = rest;
    }
    return read;
}

class RoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kv::sys::PinLocale("ru_RU.UTF-8");
        dir_ = fs::temp_directory_path() / ("kv-roundtrip-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const unsigned seed = EnvNumber("KORVATA_ROUNDTRIP_SEED", 20261215);
        const int count = int(EnvNumber("KORVATA_ROUNDTRIP_COUNT", 300));
        letters_ = new std::vector<Letter>();
        for (int i = 0; i < count; ++i) {
            letters_->push_back(Generate(seed, i));
            Write(letters_->back(), dir_);
        }
    }
    static void TearDownTestSuite()
    {
        delete letters_;
        letters_ = nullptr;
        if (!std::getenv("KORVATA_KEEP_ROUNDTRIP_FILES"))
            fs::remove_all(dir_);
        kv::sys::PinLocale(std::nullopt);
    }

    static inline fs::path dir_;
    static inline std::vector<Letter>* letters_ = nullptr;
};

TEST_F(RoundTrip, PythonEmailReadsEveryLetter)
{
    if (!kvtest::PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    std::vector<std::string> args = {kvtest::SupportScriptPath("RoundTripCheck.py")};
    std::map<std::string, const Letter*> byPath;
    for (const Letter& l : *letters_) {
        const std::string path = (dir_ / ("letter-" + std::to_string(l.index) + ".eml")).string();
        std::ofstream out(path, std::ios::binary);
        out << kvtest::StoredMessage(l.wire);
        args.push_back(path);
        byPath[path] = &l;
    }
    std::string out;
    ASSERT_EQ(kvtest::RunPython(args, out), 0) << out;

    std::map<std::string, PythonReading> read = ReadPythonReport(out);

    int failures = 0;
    for (const auto& [path, letter] : byPath) {
        const Letter& l = *letter;
        const PythonReading& r = read[path];
        std::vector<std::string> wrong;
        if (!r.error.empty())
            wrong.push_back("error: " + r.error);
        if (!r.defects.empty())
            wrong.push_back("defect: " + r.defects[0]);
        if (r.subject != kv::Cp1251ToUtf8(l.subject))
            wrong.push_back("subject: " + r.subject);
        const std::string name = l.senderName.empty() ? l.senderAddress : l.senderName;
        if (r.name != kv::Cp1251ToUtf8(name))
            wrong.push_back("sender name: " + r.name);
        if (Normalized(r.text) != kv::Cp1251ToUtf8(ExpectedText(l)))
            wrong.push_back("text: " + r.text.substr(0, 2000));
        if (r.files.size() != l.files.size()) {
            wrong.push_back("attachments: " + std::to_string(r.files.size()));
        } else {
            for (size_t i = 0; i < l.files.size(); ++i) {
                if (r.files[i].first != kv::Cp1251ToUtf8(l.files[i].name))
                    wrong.push_back("attachment " + std::to_string(i) + " name: " + r.files[i].first);
                // Data sent as it stands is text as far as MIME goes: the email package gives its
                // lines with its own line end, LF.
                std::string expected = l.files[i].bytes;
                if (IsRawTransfer(l.files[i]))
                    expected = LfLineEnds(expected);
                if (r.files[i].second != expected)
                    wrong.push_back("attachment " + std::to_string(i) + " bytes differ (" +
                                    std::to_string(r.files[i].second.size()) + " bytes read)");
            }
        }
        if (!wrong.empty() && ++failures <= int(EnvNumber("KORVATA_ROUNDTRIP_SHOW", 3))) {
            std::string all;
            for (const auto& w : wrong)
                all += "  " + w + "\n";
            ADD_FAILURE() << "Python read differently:\n" << all << Describe(l);
        }
    }
    EXPECT_EQ(failures, 0) << "of " << letters_->size() << " letters";
}

// This engine's reader on the same wire text, as a server's stored letter reaches it. With
// 'everything' clear only the subject and the text are compared.
void CheckWithEngineReader(const std::vector<Letter>& letters, const fs::path& dir, bool everything)
{
    const fs::path temp = dir / (everything ? "read-all" : "read");
    fs::create_directories(temp);
    int failures = 0;
    std::map<std::string, int> kinds; // what went wrong, counted over all letters
    for (const Letter& l : letters) {
        std::vector<std::string> wrong;
        try {
            const auto message = kvtest::ReadWire(l.wire, temp.string());

            if (message->Subject() != l.subject)
                wrong.push_back("subject: " + kv::Cp1251ToUtf8(message->Subject()));
            const std::string name = l.senderName.empty() ? l.senderAddress : l.senderName;
            if (everything && message->From().Name() != name)
                wrong.push_back("sender name: " + kv::Cp1251ToUtf8(message->From().Name()));
            const TKvText* text = nullptr;
            std::vector<const TKvAttachmentFile*> files;
            for (int i = 0; i < message->MessageParts().Count(); ++i) {
                if (auto* t = dynamic_cast<const TKvText*>(message->MessageParts()[i]); t && !text)
                    text = t;
                if (auto* f = dynamic_cast<const TKvAttachmentFile*>(message->MessageParts()[i]))
                    files.push_back(f);
            }
            // A letter without attachments is one part: its text is the message's own body.
            const TStringList* body = text ? &text->Body() : message->SinglePart() ? &message->Body() : nullptr;
            if (!body)
                wrong.push_back("no text part");
            else if (Normalized(body->Text()) != ExpectedText(l))
                wrong.push_back("text: " + kv::Cp1251ToUtf8(body->Text().substr(0, 2000)));
            if (!everything) {
            } else if (files.size() != l.files.size()) {
                wrong.push_back("attachments: " + std::to_string(files.size()));
            } else {
                for (size_t i = 0; i < files.size(); ++i) {
                    if (files[i]->FileName() != SafeFileName(l.files[i].name))
                        wrong.push_back("attachment " + std::to_string(i) +
                                        " name: " + kv::Cp1251ToUtf8(files[i]->FileName()));
                    const std::string bytes = kvtest::ReadFileBytes(files[i]->StoredPath());
                    if (bytes != l.files[i].bytes)
                        wrong.push_back("attachment " + std::to_string(i) + " bytes differ, " +
                                        (IsRawTransfer(l.files[i]) ? "sent as it stands" : "sent encoded") + " (" +
                                        std::to_string(bytes.size()) + " bytes read, " +
                                        std::to_string(l.files[i].bytes.size()) + " sent)");
                }
            }
        } catch (const std::exception& e) {
            wrong.push_back(std::string("raised: ") + e.what());
        }
        for (const auto& w : wrong) {
            std::string kind = w.substr(0, w.find(':'));
            if (kind.starts_with("attachment ") && kind.size() > 11 &&
                std::isdigit(static_cast<unsigned char>(kind[11])))
                kind = "attachment" + kind.substr(kind.find(' ', 11));
            if (kind.starts_with("attachment bytes"))
                kind = w.substr(w.find("attachment"), w.find(" (") - w.find("attachment"));
            if (kind.starts_with("attachment") && kind.find("bytes differ") != std::string::npos)
                kind = "attachment " + kind.substr(kind.find("bytes differ"));
            ++kinds[kind];
        }
        if (!wrong.empty() && ++failures <= int(EnvNumber("KORVATA_ROUNDTRIP_SHOW", 3))) {
            std::string all;
            for (const auto& w : wrong)
                all += "  " + w + "\n";
            ADD_FAILURE() << "the engine's reader read differently:\n" << all << Describe(l);
        }
    }
    std::string summary;
    for (const auto& [kind, n] : kinds)
        summary += "  " + kind + ": " + std::to_string(n) + "\n";
    EXPECT_EQ(failures, 0) << "of " << letters.size() << " letters; by kind:\n" << summary;
}

TEST_F(RoundTrip, EngineReaderGivesSubjectAndText)
{
    CheckWithEngineReader(*letters_, dir_, false);
}

// Everything, sender name and attachments included. It waits for the reader's mends: today the
// reader decodes the encoded words of "From" before it parses the address (a display name that
// needed encoding because of "," "(" ";" or a double quote then falls apart), turns every blank
// and Cyrillic letter of a received file name into "_", gives a part sent as it stands two bytes
// more (the CR LF that belongs to the next boundary line), and an empty Base64 part comes back as
// CR LF.
TEST_F(RoundTrip, EngineReaderReadsEveryLetter)
{
    CheckWithEngineReader(*letters_, dir_, true);
}

// An attachment sent as it stands comes back with exactly its bytes, whatever its last line: the
// line break in front of the next boundary line belongs to that line, never to the data.
TEST(RoundTripRaw, AttachmentsSentAsTheyStandKeepTheirLastLine)
{
    const fs::path dir = fs::temp_directory_path() / ("kv-raw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* transfer : {"7bit", "8bit", "binary"}) {
        for (const std::string bytes : {"line1\r\nline2", "line1\r\nline2\r\n", "x", "\r\n", ".\r\n.."}) {
            SCOPED_TRACE(std::string(transfer) + " " + testing::PrintToString(bytes));
            const fs::path source = dir / "source.txt";
            {
                std::ofstream out(source, std::ios::binary);
                out << bytes;
            }
            std::string wire;
            {
                auto m = NewComponent<TKvMessage>();
                m->SetContentType("multipart/mixed");
                m->From().SetAddress("a@example.org");
                m->Recipients().Add()->SetAddress("b@example.org");
                TStringList body;
                body.Add("text");
                TKvText::Create(m->MessageParts(), &body);
                TKvAttachmentFile::Create(m->MessageParts(), source.string())->SetContentTransfer(transfer);
                TStringStream out;
                m->WriteToStream(out);
                wire = out.DataString();
            }
            const auto message = kvtest::ReadWire(wire, dir.string());
            const TKvAttachmentFile* file = nullptr;
            for (int i = 0; i < message->MessageParts().Count(); ++i)
                if (auto* f = dynamic_cast<const TKvAttachmentFile*>(message->MessageParts()[i]))
                    file = f;
            ASSERT_NE(file, nullptr) << wire;
            EXPECT_EQ(kvtest::ReadFileBytes(file->StoredPath()), bytes) << wire;
        }
    }
    fs::remove_all(dir);
}

// ---- The reader's round trip ---------------------------------------------------------------------

// What a read message holds, as text to compare: its fields, its body, and every part with its
// kind, type, nesting, name, extra header lines and data (a text's lines, an attachment's bytes).
// An address list as addresses and names; the writer gives a sender without a name its address as
// name, which counts as no name.
std::string AddressesOf(TKvEMailAddressList& list)
{
    std::string out;
    for (int i = 0; i < list.Count(); ++i) {
        out += list[i]->Address();
        if (!list[i]->Name().empty() && list[i]->Name() != list[i]->Address())
            out += " [" + list[i]->Name() + "]";
        out += ";";
    }
    return out;
}

std::string ReadingOf(TKvMessage& m)
{
    std::ostringstream out;
    // The writer's own preamble of a multipart message that had none.
    const std::string body =
        m.Body().Text() == "This is a multi-part message in MIME format\r\n" ? "" : m.Body().Text();
    out << "subject " << kvtest::HexOf(m.Subject()) << "\nfrom " << AddressesOf(m.FromList()) << "\nto "
        << AddressesOf(m.Recipients()) << "\ncc " << AddressesOf(m.CCList()) << "\nbody " << kvtest::HexOf(body)
        << "\n";
    for (int i = 0; i < m.MessageParts().Count(); ++i) {
        const TKvMessagePart* part = m.MessageParts()[i];
        out << "part " << i << " " << part->ContentType() << " parent " << part->ParentPart();
        if (const auto* text = dynamic_cast<const TKvText*>(part)) {
            // A multipart part's own text (a nested preamble) is not written again.
            if (!kv::StartsText("multipart/", part->ContentType()))
                out << " text " << kvtest::HexOf(text->Body().Text());
        } else if (const auto* file = dynamic_cast<const TKvAttachmentFile*>(part)) {
            out << " file " << kvtest::HexOf(file->FileName()) << " "
                << kvtest::HexOf(kvtest::ReadFileBytes(file->StoredPath()));
        }
        for (int k = 0; k < part->ExtraHeaders().Count(); ++k)
            out << "\n  extra " << part->ExtraHeaders()[k];
        out << "\n";
    }
    return out.str();
}

// Read, write, read again: the second reading is the first one, for every received message of the
// reader's tests. The written text is what the writer makes of the read message; what comes back
// must be the same message.
TEST(ReaderRoundTrip, ReadWrittenAndReadAgainIsTheSameMessage)
{
    const fs::path temp = fs::temp_directory_path() / ("kv-reader-trip-" + std::to_string(::getpid()));
    fs::create_directories(temp);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(std::string(KV_TEST_DATA_DIR) + "/messages")) {
        if (entry.path().extension() != ".eml")
            continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string received = kvtest::CrLfLineEnds(kvtest::ReadFileBytes(entry.path().string()));
        std::string first, second, written;
        {
            auto message = kvtest::ReadWire(received, temp.string());
            first = ReadingOf(*message);
            // As the program writes: its text is in its own code page.
            message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
            TStringStream out;
            message->WriteToStream(out);
            written = out.DataString();
        }
        {
            auto again = kvtest::ReadWire(written, temp.string());
            second = ReadingOf(*again);
        }
        EXPECT_EQ(second, first) << "written as:\n" << written;
    }
    EXPECT_GT(files, 10);
    EXPECT_TRUE(fs::is_empty(temp)) << "every temporary file goes with its part";
    fs::remove_all(temp);
}

TEST(RoundTripCharset, LetterWrittenWithoutTheCharsetHandlerReadsBackInEveryLocale)
{
    if (!kvtest::PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    // The engine's text is the program's own (cp1251) whatever the user's locale: without a
    // handler that names the charset, its words must still say so, or every reader shows the
    // Cyrillic as other letters.
    const fs::path dir = fs::temp_directory_path() / ("kv-hookless-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path source = dir / "source.bin";
    std::ofstream(source, std::ios::binary) << "data";
    const std::string subject = Cp("Счёт за декабрь"), sender = Cp("Иван Петров"), file = Cp("Отчёт.txt");
    const std::string text = Cp("Привет, мир!");
    const std::vector<std::string> locales = {"ru_RU.UTF-8", "uk_UA.UTF-8", "en_US.UTF-8", "de_DE.UTF-8",
                                              "ja_JP.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8", "ko_KR.UTF-8"};
    std::vector<std::string> args = {kvtest::SupportScriptPath("RoundTripCheck.py")};
    // Without a handler, and with the program's, which names the charset and nothing else.
    for (const std::string& locale : locales)
        for (const bool handler : {false, true}) {
            kv::sys::PinLocale(locale);
            auto m = NewComponent<TKvMessage>();
            if (handler)
                m->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
            m->SetContentType("multipart/mixed");
            m->SetSubject(subject);
            m->From().SetAddress("ivan@example.org");
            m->From().SetName(sender);
            m->Recipients().Add()->SetAddress("rcpt@example.org");
            TStringList body;
            body.Add(text);
            TKvText* part = TKvText::Create(m->MessageParts(), &body);
            part->SetCharSet("windows-1251");
            TKvAttachmentFile::Create(m->MessageParts(), source.string())->SetFileName(file);
            TStringStream wire;
            m->WriteToStream(wire);
            const std::string path = (dir / (locale + (handler ? "-handler" : "") + ".eml")).string();
            std::ofstream(path, std::ios::binary) << kvtest::StoredMessage(wire.DataString());
            args.push_back(path);
        }
    kv::sys::PinLocale(std::nullopt);

    std::string out;
    ASSERT_EQ(kvtest::RunPython(args, out), 0) << out;
    const std::map<std::string, PythonReading> read = ReadPythonReport(out);
    for (const std::string& path : std::vector<std::string>(args.begin() + 1, args.end())) {
        SCOPED_TRACE(fs::path(path).stem().string());
        ASSERT_EQ(read.count(path), 1u) << out;
        const PythonReading& r = read.at(path);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.defects, std::vector<std::string>{});
        EXPECT_EQ(r.subject, kv::Cp1251ToUtf8(subject));
        EXPECT_EQ(r.name, kv::Cp1251ToUtf8(sender));
        EXPECT_EQ(r.text, kv::Cp1251ToUtf8(text) + "\n");
        ASSERT_EQ(r.files.size(), 1u);
        EXPECT_EQ(r.files[0].first, kv::Cp1251ToUtf8(file));
    }
    fs::remove_all(dir);
}

} // namespace
