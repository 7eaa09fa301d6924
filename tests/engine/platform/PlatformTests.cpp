// The platform runtime layer: the semantics the engine's code relies on.
#include "KvClasses.h"
#include "KvComponent.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "ScriptedServer.h"
#include "TestFiles.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kv;

TEST(StringList, TextSplitsAtEveryLineBreakAndJoinsWithCrLf)
{
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\n", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\nb\rc", {"a", "b", "c"}},
        {"a\r\n\r\nb\n", {"a", "", "b"}},
        {"\n", {""}},
        {"a\n\r", {"a", ""}},
    };
    for (const auto& c : cases) {
        TStringList l;
        l.SetText(c.text);
        EXPECT_EQ(l.Lines(), c.lines) << c.text;
    }
    TStringList l{"x", "", "y"};
    EXPECT_EQ(l.Text(), "x\r\n\r\ny\r\n");
}

TEST(StringList, IndexErrorsCarryTheIndex)
{
    TStringList l{"a"};
    try {
        l.Get(3);
        FAIL();
    } catch (const EKvListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (3)");
    }
    EXPECT_THROW(l.Delete(-1), EKvListError);
    EXPECT_NO_THROW(l.Insert(1, "b"));
    EXPECT_EQ(l.Count(), 2);
}

TEST(StringList, CommaTextQuotesWhatNeedsIt)
{
    TStringList l{"a", "b c", "d,e", "q\"x", ""};
    EXPECT_EQ(l.CommaText(), "a,\"b c\",\"d,e\",\"q\"\"x\",");
    TStringList back;
    back.SetCommaText(l.CommaText());
    EXPECT_EQ(back.Lines(), l.Lines());
    back.SetCommaText("one two,\"three four\"");
    EXPECT_EQ(back.Lines(), (std::vector<std::string>{"one", "two", "three four"}));
}

TEST(StringList, NameValueLookupIgnoresCaseAndUsesTheSeparator)
{
    TStringList l{"Host=mail.example.com", "PORT=25"};
    EXPECT_EQ(l.Values("port"), "25");
    EXPECT_EQ(l.IndexOfName("host"), 0);
    l.SetValue("Port", "587");
    EXPECT_EQ(l[1], "Port=587");
    l.SetValue("host", "");
    EXPECT_EQ(l.Count(), 1);
    l.SetNameValueSeparator(':');
    l.Add("X:1");
    EXPECT_EQ(l.Values("x"), "1");
}

class Item : public TCollectionItem {
public:
    KV_CLASS_NAME(Item)
    using TCollectionItem::TCollectionItem;
    int value = 0;
    void Assign(const TPersistent* source) override
    {
        if (auto* o = dynamic_cast<const Item*>(source)) {
            value = o->value;
            return;
        }
        TCollectionItem::Assign(source);
    }
};

TEST(Collection, OwnsItemsAndReportsPlatformErrors)
{
    TKvCollection<Item> c;
    c.Add()->value = 1;
    c.Add()->value = 2;
    EXPECT_EQ(c[1]->Index(), 1);
    EXPECT_THROW(c.GetItem(2), EKvListError);
    TKvCollection<Item> copy;
    copy.Assign(&c);
    EXPECT_EQ(copy[1]->value, 2);
    TStringList notAnItem;
    try {
        c[0]->Assign(&notAnItem);
        FAIL();
    } catch (const EKvConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TStringList to a Item");
    }
    try {
        c[0]->Assign(nullptr);
        FAIL();
    } catch (const EKvConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a nil to a Item");
    }
}

TEST(Streams, MemoryStringAndFileStreamsBehaveAlike)
{
    TMemoryStream m;
    m.WriteString("hello world");
    EXPECT_EQ(m.Size(), 11);
    m.SetPosition(6);
    EXPECT_EQ(m.ReadString(100), "world");
    char c;
    EXPECT_THROW(m.ReadBuffer(&c, 1), EKvStreamError);

    TStringStream s("abc");
    s.Seek(0, soEnd);
    s.WriteString("def");
    EXPECT_EQ(s.DataString(), "abcdef");

    std::string path = kvtest::TempRoot() + "/kvstreamXXXXXX";
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    {
        TFileStream f(path, fmCreate);
        f.CopyFrom(s, 0);
    }
    TFileStream f(path, fmOpenRead);
    EXPECT_EQ(f.Size(), 6);
    EXPECT_EQ(f.ReadString(6), "abcdef");
    std::remove(path.c_str());
    try {
        TFileStream missing("/nonexistent/dir/file", fmOpenRead);
        FAIL();
    } catch (const EKvFileError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"/nonexistent/dir/file\". No such file or directory");
    }
}

TEST(SysUtils, TrimCaseAndPositions)
{
    EXPECT_EQ(Trim("\x01\t a b \x1f"), "a b");
    EXPECT_EQ(UpperCase("abc\xe0z"), "ABC\xe0Z");     // only a..z change
    EXPECT_EQ(AnsiUpperCase("\xe0\xb8"), "\xc0\xa8"); // а ё -> А Ё
    EXPECT_TRUE(AnsiSameText("\xcf\xf0\xe8\xe2\xe5\xf2", "\xef\xd0\xc8\xc2\xc5\xd2"));
    EXPECT_TRUE(SameText("Content-Type", "content-type"));
    EXPECT_EQ(Pos("b", "abcb"), 2);
    EXPECT_EQ(Pos("b", "abcb", 3), 4);
    EXPECT_EQ(Copy("abcdef", 0, 2), "ab");
    EXPECT_EQ(Copy("abcdef", 5, 100), "ef");
    EXPECT_EQ(Copy("abcdef", 7, 1), "");
}

TEST(SysUtils, IntegerConversionAndFormat)
{
    EXPECT_EQ(StrToInt(" 25"), 25);
    EXPECT_EQ(StrToInt("$1F"), 31);
    EXPECT_EQ(StrToInt("-7"), -7);
    EXPECT_EQ(StrToIntDef("x", 9), 9);
    EXPECT_EQ(StrToIntDef("99999999999", 1), 1);
    try {
        StrToInt("25a");
        FAIL();
    } catch (const EKvConvertError& e) {
        EXPECT_EQ(e.Message(), "'25a' is not a valid integer value");
    }
    EXPECT_EQ(Format("%s: %d/%d", "x", 3, 10), "x: 3/10");
    EXPECT_EQ(Format("%.2d|%4s|%-3d|%%|%X", 5, "ab", 7, 255u), "05|  ab|7  |%|FF");
}

TEST(SysUtils, Cp1251RoundTripsEveryByte)
{
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += char(b);
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
    EXPECT_EQ(Utf16ToCp1251(Cp1251ToUtf16(all)), all);
    EXPECT_EQ(Cp1251ToUtf8("\xcf\xf0\xe8\xe2\xe5\xf2"), "Привет");
    EXPECT_EQ(Utf8ToCp1251("a€日b"), "a\x88?b");
}

// Outside text with control characters: visible escapes for people, the transcripts' raw form
// for the trace, which the transcript reader turns back into the very bytes.
TEST(SysUtils, ControlCharactersOfOutsideTextBecomeVisibleEscapes)
{
    struct Case {
        std::string in;
        std::string text;       // for the report and the windows
        std::string transcript; // for the session trace
    };
    const Case cases[] = {
        {"250 ok", "250 ok", "250 ok"},
        {"tab\tstays", "tab\tstays", "tab\\tstays"},
        {"red \x1B[31m clear \x1B[2J", "red \\x1B[31m clear \\x1B[2J", "red \\x1B[31m clear \\x1B[2J"},
        {"title \x1B]0;owned\x07", "title \\x1B]0;owned\\x07", "title \\x1B]0;owned\\x07"},
        {std::string("nul\0after", 9), "nul\\x00after", "nul\\x00after"},
        {"del\x7F", "del\\x7F", "del\\x7F"},
        {"line\r\nend", "line\\x0D\\x0Aend", "line\\r\\nend"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {"\x98 undefined", "\\x98 undefined", "\\x98 undefined"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2 \xB9 \x80", "\xCF\xF0\xE8\xE2\xE5\xF2 \xB9 \x80",
         "\xCF\xF0\xE8\xE2\xE5\xF2 \xB9 \x80"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const std::string shown = kvtest::Visible(c.in);
        EXPECT_EQ(EscapeControls(c.in), c.text) << shown;
        EXPECT_EQ(EscapeControls(c.in, TControlEscapes::ceTranscript), c.transcript) << shown;
        EXPECT_EQ(HasControls(c.in), c.in != c.text) << shown;
        EXPECT_FALSE(HasControls(EscapeControls(c.in))) << shown;
        // Escaping what is escaped changes nothing: a line may pass twice.
        EXPECT_EQ(EscapeControls(EscapeControls(c.in)), c.text) << shown;
    }
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += char(b);
    EXPECT_EQ(kvtest::Unescape(EscapeControls(every, TControlEscapes::ceTranscript)), every);
}

// A secret is masked where it stands as a token of its own; the longest first, so that a secret
// holding another is masked whole; an empty one masks nothing.
TEST(SysUtils, SecretsAreMaskedWhereTheyStandAsTokens)
{
    struct Row {
        std::vector<std::string> secrets;
        std::string text, masked;
    } rows[] = {
        {{"ab"}, "ab", "#"},
        {{"ab"}, "xab abx ab", "xab abx #"},
        {{"ab"}, "ab\tab\r\nab", "#\t#\r\n#"},
        {{"ab"}, "ab. ab? ab!", "#. #? #!"},
        {{"ab"}, "ab.c ab.", "ab.c #."},
        {{"ab"}, "abab ab_ ab-", "abab ab_ ab-"},
        {{"ab", "ab cd"}, "ab cd", "#"},
        {{"b", "ab cd", "cd"}, "ab cd, b, cd", "#, #, #"},
        {{"", "ab"}, "ab", "#"},
        {{""}, "text", "text"},
        {{}, "text", "text"},
        {{"#"}, "# #", "# #"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(MaskSecretTokens(r.text, r.secrets, "#"), r.masked);
    }
}

TEST(SysUtils, DatesCountDaysFrom1899)
{
    EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDate(2000, 1, 1), 36526.0);
    TDateTime t = EncodeDate(2026, 12, 15) + EncodeTime(16, 28, 5, 250);
    DateParts p = DecodeDateTime(t);
    EXPECT_EQ(p.year, 2026);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 15);
    EXPECT_EQ(p.hour, 16);
    EXPECT_EQ(p.minute, 28);
    EXPECT_EQ(p.second, 5);
    EXPECT_EQ(p.msec, 250);
    EXPECT_EQ(p.dayOfWeek, 3); // a Tuesday
    EXPECT_THROW(EncodeDate(2023, 2, 29), EKvConvertError);
    EXPECT_NO_THROW(EncodeDate(2024, 2, 29));
}

TEST(System, ReceivedCharsetsConvertToTheCodePage)
{
    struct Row {
        std::string charset, bytes;
        bool known;
        std::string text; // UTF-8 here, the code page in the engine
    };
    const std::vector<Row> rows = {
        {"UTF-8", "\xD0\x9F\xD1\x80\xD0\xB8", true, "При"},
        {"utf8", "a", true, "a"},
        {"US-ASCII", "plain", true, "plain"},
        {"us-ascii", "bad \xE9", true, "bad ?"},
        {"KOI8-R", "\xF0\xD2\xC9", true, "При"},
        {"koi8-u", "\xA4", true, "є"},
        {"ISO-8859-5", "\xBF\xE0\xD8", true, "При"},
        {"iso-8859-1", "Jos\xE9", true, "Jos?"},
        {"windows-1252", "\x80", true, "€"},
        {"Windows-1251", "\xCF\xF0\xE8", true, "При"},
        {"cp866", "\x8F\xE0\xA8", true, "При"},
        {"utf-8*ru", "\xD0\x9F", true, "П"},
        {"UTF-8", "\xE4\xB8\xAD\xFF", true, "??"},
        {"GB2312", "\xD6\xD0x", true, "?x"},
        {"x-unknown", "abc", false, ""},
        {"UTF-8//TRANSLIT", "abc", false, ""},
        {"", "abc", false, ""},
        {std::string(60, 'a'), "abc", false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.charset);
        std::string out = "unchanged";
        EXPECT_EQ(kv::sys::CharsetToAnsi(r.charset, r.bytes, out), r.known);
        EXPECT_EQ(out, r.known ? kv::Utf8ToCp1251(r.text) : "unchanged");
    }
    std::string out;
    ASSERT_TRUE(kv::sys::CharsetToAnsi("utf-8", "\xE4\xB8\xAD", out, '_'));
    EXPECT_EQ(out, "_");
}

TEST(System, RandomBytesComeFromTheSystem)
{
    uint8_t a[32] = {}, b[32] = {};
    kv::sys::SystemRandomBytes(a, sizeof a);
    kv::sys::SystemRandomBytes(b, sizeof b);
    EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
}

TEST(System, LocaleNamesMapToLanguageIdentifiers)
{
    struct Case {
        const char* name;
        int primary, sub;
    } cases[] = {{"ru_RU.UTF-8", 0x19, 1}, {"uk_UA", 0x22, 1},       {"zh_CN.GB2312", 0x04, 2},
                 {"zh_SG", 0x04, 4},       {"zh_TW.UTF-8", 0x04, 1}, {"ja_JP", 0x11, 1},
                 {"ko_KR", 0x12, 1},       {"de_DE", 0x09, 1},       {"C", 0x09, 1}};
    for (const auto& c : cases) {
        auto l = sys::LanguageFromLocaleName(c.name);
        EXPECT_EQ(l.primary, c.primary) << c.name;
        EXPECT_EQ(l.sub, c.sub) << c.name;
    }
    EXPECT_FALSE(sys::ComputerName().empty());
    double r = sys::Random();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
}

TEST(System, ComputerNameAndItsCanonicalNameCanBePinned)
{
    sys::PinComputerName("vm");
    EXPECT_EQ(sys::ComputerName(), "vm");
    sys::PinComputerName(std::nullopt);
    EXPECT_FALSE(sys::ComputerName().empty());

    // The lookup runs once per name on a thread of its own; a caller waits for it only so long.
    std::atomic<int> calls{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    sys::PinHostNameLookup([&calls, released](const std::string& name) {
        ++calls;
        released.wait();
        return name + ".example.org";
    });
    int waits = 0;
    EXPECT_EQ(sys::CanonicalHostName("vm", 0), std::nullopt);
    EXPECT_EQ(sys::CanonicalHostName("vm", 200, [&] { ++waits; }), std::nullopt);
    EXPECT_GT(waits, 0);
    release.set_value();
    EXPECT_EQ(sys::CanonicalHostName("vm", kvtest::PatientMs), "vm.example.org");
    EXPECT_EQ(sys::CanonicalHostName("other", kvtest::PatientMs), "other.example.org");
    EXPECT_EQ(sys::CanonicalHostName("vm", 0), "vm.example.org");
    EXPECT_EQ(calls, 2);
    sys::PinHostNameLookup(nullptr);
    // The resolver's own answer for a name every hosts file holds.
    EXPECT_NE(sys::CanonicalHostName("localhost", kvtest::PatientMs), std::nullopt);
}

// A component whose InitializeComponent the base construction must reach.
class Probe : public TKvComponent {
public:
    using TKvComponent::TKvComponent;
    std::string initialized;

protected:
    void InitializeComponent() override { initialized = "probe"; }
};

TEST(Component, TwoPhaseConstructionOwnershipAndEvents)
{
    auto owner = NewComponent<TKvComponent>();
    Probe* child = NewOwnedComponent<Probe>(*owner);
    EXPECT_EQ(child->initialized, "probe");
    EXPECT_EQ(owner->ComponentCount(), 1);

    std::vector<std::string> seen;
    child->OnStatus = [&](TObject*, TKvStatus, const std::string& text) { seen.push_back(text); };
    child->NotifyStatus(hsResolving, {"mail.example.com"});
    child->NotifyStatus(hsConnected);
    child->NotifyStatusText("Encoding text");
    EXPECT_EQ(seen, (std::vector<std::string>{"Resolving hostname mail.example.com.", "Connected.", "Encoding text"}));

    std::vector<int64_t> work;
    int begins = 0, ends = 0;
    owner->OnWorkBegin = [&](TObject*, TWorkMode, int64_t) { ++begins; };
    owner->OnWork = [&](TObject*, TWorkMode, int64_t n) { work.push_back(n); };
    owner->OnWorkEnd = [&](TObject*, TWorkMode) { ++ends; };
    child->SetWorkRelay(owner.get());
    child->NotifyWork(wmWrite, 5); // outside a bracket: nothing
    {
        KvWorkBracket b(*child, wmWrite);
        child->NotifyWork(wmWrite, 5);
        child->NotifyWork(wmWrite, 7);
    }
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(work, (std::vector<int64_t>{5, 12}));
}

TEST(Component, FreeNotificationReachesTheWatcher)
{
    struct Watcher : TComponent {
        using TComponent::TComponent;
        TComponent* removed = nullptr;
        void Notification(TComponent* c, TOperation op) override
        {
            if (op == opRemove)
                removed = c;
        }
    };
    auto w = NewComponent<Watcher>();
    auto holder = NewComponent<TComponent>();
    auto* watched = NewOwnedComponent<TComponent>(*holder);
    watched->FreeNotification(w.get());
    holder->FreeComponent(watched);
    EXPECT_EQ(w->removed, watched);
}
