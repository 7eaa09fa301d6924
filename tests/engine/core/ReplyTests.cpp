// Replies: the three-digit grammar, the SMTP enhanced codes and the errors a refused reply
// raises.
#include "KvReply.h"
#include "KvReplyRFC.h"
#include "KvReplySMTP.h"

#include <gtest/gtest.h>

namespace {

TStringList Lines(std::initializer_list<std::string> l)
{
    return TStringList(l);
}

template <class E, class F> E Catch(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    throw std::logic_error("no exception");
}

} // namespace

TEST(Reply, MultiLineSmtpReplyGivesCodeTextsAndLastEnhancedCode)
{
    TKvReplySMTP r;
    r.ParseReplyLines(Lines({"250-2.1.0 Sender ok", "250 2.1.5 Recipient ok"}));
    EXPECT_EQ(r.Code(), "250");
    EXPECT_EQ(r.Text().Lines(), (std::vector<std::string>{"Sender ok", "Recipient ok"}));
    EXPECT_TRUE(r.EnhancedCode().Available());
    EXPECT_EQ(r.EnhancedCode().ReplyAsStr(), "2.1.5");
    EXPECT_EQ(r.EnhancedCode().StatusClass(), 2u);
    EXPECT_EQ(r.EnhancedCode().Subject, 1u);
    EXPECT_EQ(r.EnhancedCode().Details, 5u);
}

TEST(Reply, SmtpParseCases)
{
    struct Case {
        std::vector<std::string> lines;
        std::string code;
        std::vector<std::string> text;
        std::string enhanced; // "" = unavailable
    } cases[] = {
        // A word that is no enhanced code stays in the text.
        {{"250-mx.example.org", "250-PIPELINING", "250 8BITMIME"},
         "250",
         {"mx.example.org", "PIPELINING", "8BITMIME"},
         "4.4.4"},
        // The code alone clears the enhanced code and gives one empty line.
        {{"250"}, "250", {""}, ""},
        {{"354 "}, "354", {""}, ""},
        // A later line's code wins; refused forms stay in the text.
        {{"550-5.1.1 first", "550 4.7.0 second"}, "550", {"first", "second"}, "4.7.0"},
        {{"550 3.1.1 bad class"}, "550", {"3.1.1 bad class"}, "4.4.4"},
        {{"550 5.1 short"}, "550", {"5.1 short"}, "4.4.4"},
        {{"550 5.1.x not number"}, "550", {"5.1.x not number"}, "4.4.4"},
        {{"550 5.1.1.2 dotted"}, "550", {"5.1.1.2 dotted"}, "4.4.4"},
        {{"550 5.1.1"}, "550", {""}, "5.1.1"},
        // A leading blank counts as a blank enhanced code: one blank goes, the code clears.
        {{"550  two blanks"}, "550", {"two blanks"}, ""},
        // Subject and detail are written with at most three digits.
        {{"451 4.1234.56789 long"}, "451", {"long"}, "4.123.567"},
        // Later lines' codes are not looked at.
        {{"250-first", "999 second"}, "250", {"first", "second"}, "4.4.4"},
    };
    for (const auto& c : cases) {
        TKvReplySMTP r;
        r.EnhancedCode().SetReplyAsStr("4.4.4"); // left over from an earlier reply
        TStringList l;
        for (const auto& s : c.lines)
            l.Add(s);
        r.ParseReplyLines(l);
        EXPECT_EQ(r.Code(), c.code) << c.lines[0];
        EXPECT_EQ(r.Text().Lines(), c.text) << c.lines[0];
        EXPECT_EQ(r.EnhancedCode().ReplyAsStr(), c.enhanced) << c.lines[0];
    }
}

TEST(Reply, InvalidCodesAreRefusedWithTheCutCode)
{
    TKvReplySMTP smtp;
    smtp.ParseReplyLines(Lines({"250 old"}));
    auto e = Catch<EKvException>([&] { smtp.ParseReplyLines(Lines({"2500 x"})); });
    EXPECT_EQ(e.Message(), "Reply Code is not valid: 2500");
    EXPECT_EQ(smtp.Code(), "");
    EXPECT_TRUE(smtp.Text().Empty());

    TKvReplyRFC rfc;
    EXPECT_EQ(Catch<EKvException>([&] { rfc.ParseReplyLines(Lines({"abc def"})); }).Message(),
              "Reply Code is not valid: abc");
    EXPECT_EQ(Catch<EKvException>([&] { rfc.SetCode("099"); }).Message(), "Reply Code is not valid: 099");
    EXPECT_THROW(rfc.SetCodeNumber(1000), EKvException);
    for (const char* ok : {"", "   ", " 250 ", "100", "999"}) {
        EXPECT_TRUE(rfc.IsValidCode(ok)) << ok;
    }
    // The general reply takes any code.
    TKvReply plain;
    EXPECT_NO_THROW(plain.SetCode("xyz"));
}

TEST(Reply, RfcParseCutsThreeDigitsAndTextFromFifthCharacter)
{
    TKvReplyRFC r;
    r.ParseReplyLines(Lines({"220 ready", "2201long", "22"}));
    EXPECT_EQ(r.Code(), "220");
    EXPECT_EQ(r.Text().Lines(), (std::vector<std::string>{"ready", "long", ""}));
    r.ParseReplyLines(TStringList());
    EXPECT_EQ(r.Code(), "");
    EXPECT_FALSE(r.HasReply());
    EXPECT_EQ(r.CodeNumber(), 0);
}

TEST(Reply, LastLineRule)
{
    TKvReplyRFC r;
    EXPECT_TRUE(r.IsLastLine("250"));
    EXPECT_TRUE(r.IsLastLine(""));
    EXPECT_TRUE(r.IsLastLine("250 ok"));
    EXPECT_FALSE(r.IsLastLine("250-ok"));
    EXPECT_FALSE(r.IsLastLine("250xok")); // neither blank nor hyphen keeps the reply open
    TKvReply plain;
    EXPECT_FALSE(plain.IsLastLine("250 ok"));
}

TEST(Reply, NewCodeEmptiesTextSameCodeKeepsIt)
{
    TKvReplyRFC r;
    r.SetReplyByCode("250", "a\r\nb\nc");
    EXPECT_EQ(r.Text().Lines(), (std::vector<std::string>{"a", "b", "c"}));
    r.SetCode("250");
    EXPECT_EQ(r.Text().Count(), 3);
    r.SetCode("250 "); // not identical: the text goes, the code is stored untrimmed
    EXPECT_EQ(r.Code(), "250 ");
    EXPECT_TRUE(r.Text().Empty());
    EXPECT_EQ(r.CodeNumber(), 250);
    r.SetReplyByNumber(421, "bye");
    EXPECT_EQ(r.Code(), "421");
    EXPECT_EQ(r.GetDisplayName(), "421 bye");
    r.Text().Clear();
    EXPECT_EQ(r.GetDisplayName(), "421");
}

TEST(Reply, HasReply)
{
    TKvReplyRFC r;
    EXPECT_FALSE(r.HasReply());
    r.SetCode(" ");
    EXPECT_FALSE(r.HasReply());
    r.Text().Add("x");
    EXPECT_TRUE(r.HasReply());
    TKvReply plain;
    plain.SetCode(" ");
    EXPECT_TRUE(plain.HasReply());
}

TEST(Reply, ErrorsCarryCodeTextAndOwnEnhancedCode)
{
    TKvReplySMTP r;
    r.ParseReplyLines(Lines({"550-5.1.1 no such user", "550 5.1.1 really"}));
    auto e = Catch<EKvSMTPReplyError>([&] { r.ThrowReplyError(); });
    EXPECT_EQ(e.ReplyCode, 550);
    EXPECT_EQ(e.Message(), "no such user\r\nreally\r\n");
    EXPECT_EQ(e.EnhancedCode.ReplyAsStr(), "5.1.1");
    r.EnhancedCode().SetReplyAsStr("4.2.0");
    EXPECT_EQ(e.EnhancedCode.ReplyAsStr(), "5.1.1"); // a copy, not the reply's object
    // It is also an RFC reply error.
    EXPECT_THROW(r.ThrowReplyError(), EKvReplyRFCError);

    struct Case {
        std::vector<std::string> lines;
        std::string message;
    } cases[] = {{{"550"}, "\r\n"}, {{"550 no"}, "no\r\n"}};
    for (const auto& c : cases) {
        TKvReplyRFC rfc;
        rfc.ParseReplyLines(TStringList{c.lines[0]});
        auto re = Catch<EKvReplyRFCError>([&] { rfc.ThrowReplyError(); });
        EXPECT_EQ(re.Message(), c.message);
        EXPECT_EQ(re.ReplyCode, 550);
    }
    TKvReplyRFC empty;
    EXPECT_EQ(Catch<EKvReplyRFCError>([&] { empty.ThrowReplyError(); }).Message(), "");

    // A class part that reads as no number gives class 0, which the error cannot carry: the
    // error still comes, with code and text, and without the enhanced code.
    TKvReplySMTP odd;
    odd.ParseReplyLines(Lines({"550 5a.1.1 odd"}));
    EXPECT_EQ(odd.EnhancedCode().ReplyAsStr(), "0.1.1");
    auto oe = Catch<EKvSMTPReplyError>([&] { odd.ThrowReplyError(); });
    EXPECT_EQ(oe.ReplyCode, 550);
    EXPECT_EQ(oe.Message(), "odd\r\n");
    EXPECT_FALSE(oe.EnhancedCode.Available());

    // An unavailable code stays unavailable in the error.
    TKvReplySMTP plain;
    plain.ParseReplyLines(Lines({"421 closing"}));
    EXPECT_FALSE(Catch<EKvSMTPReplyError>([&] { plain.ThrowReplyError(); }).EnhancedCode.Available());
}

TEST(EnhancedCode, SyntaxCases)
{
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"5.1.1", true},       {"4.7.0 text", true}, {"2.0.0", true},  {"", true},        {"   ", true},
        {"PIPELINING", false}, {"2.0", false},       {"3.1.1", false}, {"5.1.x", false},  {"5.1.1.2", false},
        {"5..1", false},       {".1.1", false},      {"5.1.", false},  {"25x.1.1", true}, {" 5.1.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TKvSMTPEnhancedCode::IsEnhancedCodeText(c.text), c.accepted) << c.text;
}

TEST(EnhancedCode, WritingTheTextForm)
{
    TKvSMTPEnhancedCode e;
    EXPECT_EQ(e.StatusClass(), 2u);
    EXPECT_FALSE(e.Available());
    EXPECT_EQ(e.ReplyAsStr(), "");

    EXPECT_EQ(Catch<EKvSMTPReplyInvalidReplyString>([&] { e.SetReplyAsStr("3.1.1"); }).Message(),
              "Invalid Reply String.");
    EXPECT_FALSE(e.Available());

    e.SetReplyAsStr("5.7.1 rest");
    EXPECT_EQ(e.ReplyAsStr(), "5.7.1");
    // Blank: unavailable, numbers kept.
    e.SetReplyAsStr("");
    EXPECT_FALSE(e.Available());
    EXPECT_EQ(e.ReplyAsStr(), "");
    EXPECT_EQ(e.StatusClass(), 5u);
    EXPECT_EQ(e.Details, 1u);

    // A negative part does not fit; the parts before it keep their new values.
    TKvSMTPEnhancedCode n;
    EXPECT_THROW(n.SetReplyAsStr("4.3.-1"), EKvRangeError);
    EXPECT_EQ(n.StatusClass(), 4u);
    EXPECT_EQ(n.Subject, 3u);
}

TEST(EnhancedCode, ClassAndAvailabilitySetters)
{
    TKvSMTPEnhancedCode e;
    e.SetStatusClass(5);
    EXPECT_EQ(Catch<EKvSMTPReplyInvalidClass>([&] { e.SetStatusClass(3); }).Message(), "Invalid Reply Class.");
    EXPECT_EQ(e.StatusClass(), 5u);
    e.Subject = 7;
    e.SetAvailable(false); // unchanged: nothing happens
    EXPECT_EQ(e.Subject, 7u);
    e.SetAvailable(true); // becoming available starts from 2.0.0
    EXPECT_EQ(e.ReplyAsStr(), "2.0.0");
}

TEST(EnhancedCode, AssignCopiesAllFourValues)
{
    TKvSMTPEnhancedCode src;
    src.SetReplyAsStr("5.1.1");
    TKvSMTPEnhancedCode dst;
    dst.Assign(&src);
    EXPECT_TRUE(dst.Available());
    EXPECT_EQ(dst.ReplyAsStr(), "5.1.1");
    // A class that the setter refuses fails the copy.
    TKvSMTPEnhancedCode odd;
    odd.SetReplyAsStr("25.1.1"); // class part read as 25
    EXPECT_THROW(dst.Assign(&odd), EKvSMTPReplyInvalidClass);
    TStringList other;
    EXPECT_THROW(other.Assign(&src), EKvException);
}

TEST(Reply, AssignmentBetweenReplyClasses)
{
    TKvReplySMTP src;
    src.ParseReplyLines(Lines({"250-2.1.0 a", "250 2.1.5 b"}));

    TKvReplySMTP smtp;
    smtp.Assign(&src);
    EXPECT_EQ(smtp.Code(), "250");
    EXPECT_EQ(smtp.Text().Lines(), src.Text().Lines());
    EXPECT_EQ(smtp.EnhancedCode().ReplyAsStr(), "2.1.5");

    TKvReplyRFC spaced;
    spaced.SetCode(" 250");
    spaced.Text().Add("x");
    TKvReplyRFC rfc;
    rfc.Assign(&spaced); // travels as a number
    EXPECT_EQ(rfc.Code(), "250");
    EXPECT_EQ(rfc.Text().Lines(), (std::vector<std::string>{"x"}));

    TKvReplyRFC blank; // a blank code copies as blank instead of the refused "0"
    TKvReplyRFC target;
    target.SetReplyByCode("500", "old");
    EXPECT_NO_THROW(target.Assign(&blank));
    EXPECT_EQ(target.Code(), "");
    EXPECT_TRUE(target.Text().Empty());

    TKvReply plain;
    plain.Assign(&spaced); // code text as it is
    EXPECT_EQ(plain.Code(), " 250");

    TKvReplyRFC fromPlain;
    TKvReply p;
    p.SetCode("abc");
    EXPECT_EQ(Catch<EKvException>([&] { fromPlain.Assign(&p); }).Message(), "Reply Code is not valid: abc");

    TStringList notReply;
    EXPECT_THROW(notReply.Assign(&src), EKvException);
}

TEST(Reply, FormatReplyLines)
{
    TKvReplySMTP r;
    r.SetReplyByCode("250", "a\nb");
    EXPECT_EQ(r.FormatReplyLines().Lines(), (std::vector<std::string>{"250-a", "250 b"}));
    r.EnhancedCode().SetReplyAsStr("2.1.0");
    EXPECT_EQ(r.FormatReplyLines().Lines(), (std::vector<std::string>{"250-2.1.0 a", "250 2.1.0 b"}));
    r.Text().Clear();
    EXPECT_EQ(r.FormatReplyLines().Lines(), (std::vector<std::string>{"250 2.1.0"}));
    r.SetCode("");
    r.Text().Add("raw");
    EXPECT_EQ(r.FormatReplyLines().Lines(), (std::vector<std::string>{"raw"}));

    TKvReplyRFC rfc;
    rfc.SetCode("354");
    EXPECT_EQ(rfc.FormatReplyLines().Lines(), (std::vector<std::string>{"354"}));
    TKvReply plain;
    plain.SetReplyByCode("1", "x");
    EXPECT_TRUE(plain.FormatReplyLines().Empty());
}

TEST(Reply, CollectionRefusesADuplicateCode)
{
    TKvCollection<TKvReplyRFC> replies;
    replies.Add()->SetCode("250");
    TKvReplyRFC* second = replies.Add();
    EXPECT_EQ(Catch<EKvException>([&] { second->SetCode("250"); }).Message(), "Reply already exists for 250");
    EXPECT_NO_THROW(second->SetCode("251"));
    EXPECT_NO_THROW(replies[0]->SetCode("250")); // its own code again
}

TEST(Reply, FactoriesMakeTheirClass)
{
    TObject extra;
    auto r = TKvReplySMTP::CreateWithTexts(nullptr, &extra);
    EXPECT_NE(dynamic_cast<TKvReplySMTP*>(r.get()), nullptr);
    EXPECT_EQ(r->Extra(), &extra);
    EXPECT_NE(dynamic_cast<TKvReplyRFC*>(TKvReplyRFC::CreateWithTexts(nullptr, nullptr).get()), nullptr);
    EXPECT_EQ(TKvReply::CreateWithTexts(nullptr, nullptr)->ClassName(), "TKvReply");
}
