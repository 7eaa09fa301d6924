// Header lines: lookup by name, unfolding, setting in place and folding at column 78.
#include "headers/KvHeaderList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const TStringList& l)
{
    return l.Lines();
}

std::vector<std::string> Folded(const std::string& line)
{
    TKvHeaderList h;
    return Lines(*h.FoldIntoLines(line));
}

} // namespace

TEST(HeaderList, NamesAreUpperCasedAndMatchedWithoutCase)
{
    TKvHeaderList h;
    h.Add("Content-Type: multipart/mixed;");
    h.Add("\tcharset=\"windows-1251\"");
    h.Add(" x: y");
    h.Add("Subject:  hello  ");
    h.Add("no colon here");
    EXPECT_EQ(h.NameAtLine(0), "CONTENT-TYPE");
    EXPECT_EQ(h.NameAtLine(1), "");
    EXPECT_EQ(h.NameAtLine(2), " X");
    EXPECT_EQ(h.NameAtLine(4), "");
    EXPECT_EQ(h.IndexOfHeader("content-type"), 0);
    EXPECT_EQ(h.IndexOfHeader("charset"), -1);
    EXPECT_EQ(h.HeaderValue("content-type"), "multipart/mixed; charset=\"windows-1251\" x: y");
    EXPECT_EQ(h.IndexOfHeader("x"), -1);
    EXPECT_EQ(h.HeaderValue("SUBJECT"), "hello");
    EXPECT_EQ(h.HeaderValue("X-Absent"), "");
    EXPECT_EQ(h.ValueAtLine(-1), "");
    EXPECT_EQ(h.ValueAtLine(h.Count()), "");
    EXPECT_THROW(h.NameAtLine(h.Count()), EKvListError);

    h.UnfoldLines = false;
    EXPECT_EQ(h.HeaderValue("content-type"), "multipart/mixed;");
    h.CaseSensitiveNames = true;
    EXPECT_EQ(h.NameAtLine(0), "Content-Type");
}

TEST(HeaderList, BlanksBeforeTheColonAreNoPartOfTheName)
{
    // RFC 5322 section 4.5, the obsolete form a receiver must accept.
    TKvHeaderList h;
    h.Add("Subject : hello");
    h.Add("From\t: Ivan <i@example.com>");
    h.Add("To:\tx@example.com");
    EXPECT_EQ(h.HeaderValue("subject"), "hello");
    EXPECT_EQ(h.HeaderValue("From"), "Ivan <i@example.com>");
    EXPECT_EQ(h.HeaderValue("To"), "x@example.com");
    EXPECT_EQ(h.IndexOfHeader("Subject "), -1);
}

TEST(HeaderList, EqualsSeparatorOfPartExtraHeaders)
{
    TKvHeaderList h;
    h.NameSeparator = "=";
    h.SetHeader("Name", "a.bin");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"Name=a.bin"}));
    EXPECT_EQ(h.HeaderValue("name"), "a.bin");
}

TEST(HeaderList, SetHeaderReplacesInPlaceAndEmptyValueDeletes)
{
    TKvHeaderList h;
    h.Add("From: a@b.c");
    h.Add("Content-Type: multipart/mixed;");
    h.Add(" boundary=\"x\"");
    h.Add("\tcharset=\"y\"");
    h.Add("Subject: s");
    const std::vector<std::string> before = Lines(h);

    h.SetHeader("X-Mailer", "Korvata");
    EXPECT_EQ(h[h.Count() - 1], "X-Mailer: Korvata");
    h.SetHeader("X-Mailer", "");
    EXPECT_EQ(Lines(h), before);
    h.SetHeader("X-Absent", "");
    EXPECT_EQ(Lines(h), before);

    h.SetHeader("content-TYPE", "text/plain");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"From: a@b.c", "content-TYPE: text/plain", "Subject: s"}));

    h.Add("Content-Type: second");
    h.SetHeader("Content-Type", "");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"From: a@b.c", "Subject: s", "Content-Type: second"}));
}

TEST(HeaderList, ParametersGoOnLinesOfTheirOwn)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"multipart/related; type=\"text/html\"; boundary=\"Kq3Vb7Tz=_9mRw\"",
         {"Content-Type: multipart/related;", "\ttype=\"text/html\";", "\tboundary=\"Kq3Vb7Tz=_9mRw\""}},
        // A ";" inside quotes is no parameter's end; the blanks after a ";" go.
        {"application/x; name=\"a;b c\";  \tx=1", {"Content-Type: application/x;", "\tname=\"a;b c\";", "\tx=1"}},
        {"text/plain", {"Content-Type: text/plain"}},
        {"text/plain;", {"Content-Type: text/plain;"}},
    };
    for (const auto& [value, lines] : rows) {
        TKvHeaderList h;
        h.SetHeader("Content-Type", value);
        h.Add("Subject: s");
        h.PutParametersOnLines("Content-Type");
        std::vector<std::string> expected = lines;
        expected.push_back("Subject: s");
        EXPECT_EQ(Lines(h), expected) << value;
    }
    TKvHeaderList h;
    h.Add("Subject: s");
    h.PutParametersOnLines("Content-Type");
    EXPECT_EQ(Lines(h), std::vector<std::string>{"Subject: s"});
}

TEST(HeaderList, LongHeaderReplacedBetweenOthersKeepsItsLinesInOrder)
{
    std::string to;
    for (int i = 0; i < 40; ++i)
        to += (i ? ", user" : "user") + std::to_string(i) + "@example.org";
    TKvHeaderList h;
    h.Add("From: a@b.c");
    h.Add("To: old@example.org,");
    h.Add(" second@example.org,");
    h.Add("	third@example.org");
    h.Add("Subject: s");
    h.SetHeader("To", to);

    ASSERT_GT(h.Count(), 5);
    EXPECT_EQ(h[0], "From: a@b.c");
    EXPECT_EQ(h[h.Count() - 1], "Subject: s");
    std::string unfolded;
    for (int i = 1; i < h.Count() - 1; ++i)
        unfolded += h[i];
    EXPECT_EQ(unfolded, "To: " + to);
    EXPECT_EQ(h.HeaderValue("to"), to);

    // Continuation lines of nothing but blanks add no blank to the joined value.
    TKvHeaderList blanks;
    for (const char* line : {"A:  ", " ", "\t x ", "  ", " y", "\t", "B: z"})
        blanks.Add(line);
    EXPECT_EQ(blanks.HeaderValue("A"), "x y");
    EXPECT_EQ(blanks.ValueAtLine(1), "x y");
}

TEST(HeaderList, SetHeaderWithoutFoldingKeepsContinuationLines)
{
    TKvHeaderList h;
    h.FoldLines = false;
    h.Add("A: 1");
    h.Add(" more");
    h.SetHeader("A", std::string(100, 'x'));
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"A: " + std::string(100, 'x'), " more"}));
    h.SetHeader("A", "");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{" more"}));
}

TEST(HeaderList, FoldsPastColumn78AtBlanksAndCommas)
{
    const std::string l77(77, 'a');
    // Never at the blank after the colon: a reader would keep the blank that begins the
    // continuation line as the value's first character.
    EXPECT_EQ(Folded("A: " + l77), (std::vector<std::string>{"A: " + l77}));
    EXPECT_EQ(Folded("A: " + l77 + " bc"), (std::vector<std::string>{"A: " + l77, " bc"}));
    EXPECT_EQ(Folded("A: " + std::string(76, 'a')), (std::vector<std::string>{"A: " + std::string(76, 'a')}));

    // A word longer than the column stays whole on its own continuation line.
    const std::string longWord(90, 'w');
    EXPECT_EQ(Folded("Subject: " + longWord + " tail"), (std::vector<std::string>{"Subject: " + longWord, " tail"}));

    // Broken at the blank after a comma: the comma stays at the end of the first line.
    std::string to = "To: ";
    for (int i = 0; i < 8; ++i)
        to += "user" + std::to_string(i) + "@example.com, ";
    to += "last@example.com";
    const auto lines = Folded(to);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].back(), ',');
    EXPECT_LE(lines[0].size(), 78u);
    EXPECT_EQ(lines[1].substr(0, 2), " u");
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i)
        joined += lines[i];
    EXPECT_EQ(joined, to);
}

// Quoted strings are never broken, but they never keep a line from folding either: every line of
// these headers stays within the column (there is a blank to fold at in front of every quoted
// string), and unfolding gives back the value.
TEST(HeaderList, QuotedStringsFoldLikeTheRestOfTheLine)
{
    std::string to;
    for (int i = 0; i < 5; ++i)
        to += (i ? ", " : "") + std::string("\"Person Number ") + std::to_string(i) + "\" <recipient" +
              std::to_string(i) + "@example.org>";
    std::string quotes;
    for (int i = 0; i < 6; ++i)
        quotes += "about \"the quoted phrase number " + std::to_string(i) + "\" ";
    const std::pair<const char*, std::string> headers[] = {
        {"To", to},
        {"Cc", to},
        {"Subject", quotes + "end"},
        // A lone double quote (an inch mark) quotes nothing: the rest of the line still folds.
        {"Subject", "Monitors 27\" and " + std::string(30, 'x') + " and more words that go on past the column " +
                        "and on and on until a second line is needed and then a third one too"},
    };
    for (const auto& [name, value] : headers) {
        TKvHeaderList h;
        h.SetHeader(name, value);
        ASSERT_GE(h.Count(), 2) << value;
        std::string unfolded;
        for (int i = 0; i < h.Count(); ++i) {
            EXPECT_LE(h[i].size(), 78u) << name << " line " << i << ": " << h[i];
            unfolded += h[i];
        }
        EXPECT_EQ(unfolded, std::string(name) + ": " + value);
    }
}

TEST(HeaderList, QuotedBoundaryLineOf100CharactersStaysWhole)
{
    const std::string boundary = "=_NextPart_2rfkindysadvnqw3nerasdf";
    ASSERT_EQ(boundary.size(), 34u);
    const std::string line = "Content-Type: multipart/mixed; charset=\"windows-1251\"; boundary=\"" + boundary + "\"";
    ASSERT_EQ(line.size(), 100u);
    EXPECT_EQ(WrapHeaderText(line, "\r\n ", "\t ,", 78), line);
    EXPECT_EQ(Folded(line), (std::vector<std::string>{line}));

    TKvHeaderList h;
    h.SetHeader("Content-Type", line.substr(14));
    EXPECT_EQ(Lines(h), (std::vector<std::string>{line}));
}

TEST(HeaderList, ExistingBreaksAndBareLineBreaksInValues)
{
    // CR LF and a space already in the text (between encoded words) is kept as the break.
    EXPECT_EQ(Folded("Subject: =?a?=\r\n =?b?="), (std::vector<std::string>{"Subject: =?a?=", " =?b?="}));
    // CR LF and a TAB is no break text, but the split still makes a continuation line.
    EXPECT_EQ(Folded("Subject: a\r\n\tb"), (std::vector<std::string>{"Subject: a", "\tb"}));
    // A CR or LF that is no fold can never start a header line of its own: it becomes a blank.
    TKvHeaderList h;
    h.SetHeader("X-Note", "one\r\nTwo: two");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"X-Note: one  Two: two"}));
    EXPECT_EQ(h.HeaderValue("two"), "");
    h.SetHeader("X-Note", "a\rb\nc");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"X-Note: a b c"}));
    // A fold followed by nothing but blanks would leave an empty line, which ends a header block.
    h.SetHeader("X-Note", "a\r\n \r\n\tb");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"X-Note: a", "\tb"}));
}

TEST(HeaderList, KeepHeaderLinesWhole)
{
    TStringList block;
    block.Add("X-One: 1\r\nBcc: victim@example.com");
    block.Add("");
    block.Add("X-Two: a\r\n b");
    block.Add("   ");
    block.Add("X-Three: \n");
    KeepHeaderLinesWhole(block);
    std::vector<std::string> lines;
    for (int i = 0; i < block.Count(); ++i)
        lines.push_back(block[i]);
    EXPECT_EQ(lines, (std::vector<std::string>{"X-One: 1  Bcc: victim@example.com", "X-Two: a", " b", "X-Three:"}));
}

// Folding never changes a header's text: unfolded as a reader does (the CR LF removed), every
// folded value gives back exactly what was set.
TEST(HeaderList, FoldingKeepsTheText)
{
    const std::string words = "word, another; \"quoted text\" more";
    const std::string values[] = {
        std::string(40, 'a') + "," + std::string(40, 'b') + "," + std::string(40, 'c'),
        "aaa,bcd,efg," + std::string(90, 'x') + ",end",
        words + "  double  blanks  " + words + "\ttab\t" + words + "   three" + words,
        std::string(100, 'y'),
        "x " + std::string(100, 'y') + " z " + std::string(78, 'w') + "  " + std::string(5, 'v'),
        "\"quoted, \\\" with escape\" " + std::string(70, 'q') + " tail words here",
    };
    for (const std::string& value : values) {
        TKvHeaderList h;
        h.SetHeader("Subject", value);
        std::string unfolded;
        for (int i = 0; i < h.Count(); ++i) {
            EXPECT_FALSE(h[i].empty());
            if (i > 0) {
                EXPECT_TRUE(h[i][0] == ' ' || h[i][0] == '\t') << h[i];
            }
            unfolded += h[i];
        }
        EXPECT_EQ(unfolded, "Subject: " + value);
    }
    // The unstructured value of the report stays one line: there is no blank to fold at.
    TKvHeaderList h;
    h.SetHeader("Subject", "aaa,bcd,efg");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"Subject: aaa,bcd,efg"}));
}

TEST(HeaderList, WrapHeaderTextEdgeCases)
{
    struct Case {
        std::string line;
        int column;
        std::string expected;
    } cases[] = {
        {"", 78, ""},
        // The break goes in front of the blank, which begins the continuation line.
        {"abc def", 3, "abc\r\n def"},
        // Reading joins the pieces with one space: a TAB or a run of blanks is no place to fold.
        {"abc\tdef", 3, "abc\tdef"},
        {"abc   def", 3, "abc   def"},
        {"abc   def ghi", 3, "abc   def\r\n ghi"},
        // Blanks the scan skips after a break can never become the next break position.
        {"ab cd  ef", 5, "ab\r\n cd  ef"},
        // No break inside quotes: a quoted string that passes the column moves to the next line
        // whole, unless it ends the text.
        {"a \"b c d e f\" gh", 4, "a\r\n \"b c d e f\" gh"},
        {"a \"b c d e f\"", 4, "a \"b c d e f\""},
        // A double quote without a closing one quotes nothing.
        {"a 5\" bb cc", 3, "a\r\n 5\"\r\n bb\r\n cc"},
        {"a \"x\\\" bb cc", 3, "a\r\n \"x\\\"\r\n bb\r\n cc"},
        // A comma is no place for a break: it would add a blank to the text.
        {"aaa,bcd,efg", 3, "aaa,bcd,efg"},
        // A break that would leave only the last character gets no break text.
        {"abc d", 4, "abc d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WrapHeaderText(c.line, "\r\n ", "\t ", c.column), c.expected) << c.line;
}

TEST(HeaderList, SmallHelpers)
{
    EXPECT_EQ(CharSpan('a', 'e'), "abcde");
    EXPECT_EQ(CharSpan('e', 'a'), "");
    EXPECT_EQ(CharSpan(255, 255), std::string(1, char(255)));
    EXPECT_EQ(CharSpan(0, 255).size(), 256u);
    EXPECT_EQ(AppendHexByte("=", 0xE9), "=E9");
    EXPECT_EQ(AppendHexByte("", 0x0A), "0A");
    EXPECT_EQ(AppendHexByte(std::string(300, 'p'), 1).size(), 255u);

    TKvShortBuffer buf{};
    for (int i = 0; i < 256; ++i)
        buf[size_t(i)] = uint8_t(i);
    BoundedMove(buf, 10, buf, 8, 4); // overlapping, to the left
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 8, buf.begin() + 14), (std::vector<uint8_t>{10, 11, 12, 13, 12, 13}));
    BoundedMove(buf, 0, buf, 2, 3); // overlapping, to the right
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5), (std::vector<uint8_t>{0, 1, 0, 1, 2}));

    uint8_t small[4] = {};
    EXPECT_THROW(BoundedMove(buf, 256, small, 0, 1), EKvRangeError);
    EXPECT_THROW(BoundedMove(buf, -1, small, 0, 1), EKvRangeError);
    EXPECT_THROW(BoundedMove(buf, 0, small, -1, 1), EKvRangeError);
    EXPECT_THROW(BoundedMove(buf, 0, small, 4, 1), EKvRangeError);
    EXPECT_THROW(BoundedMove(buf, 0, small, 2, 3), EKvRangeError);
    EXPECT_THROW(BoundedMove(buf, 250, small, 0, 7), EKvRangeError);
    EXPECT_EQ(small[0], 0);
    BoundedMove(buf, 255, small, 3, 1);
    EXPECT_EQ(small[3], 255);
}
