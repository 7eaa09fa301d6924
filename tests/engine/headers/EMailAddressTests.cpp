// Address items and lists: the text form, the lenient parser and the list splitter.
#include "headers/KvEMailAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char* input;
    const char* address;
    const char* name;
    const char* text; // text form after the parse
};

const ParseCase kParseCases[] = {
    {"John Smith <john@example.com>", "john@example.com", "John Smith", "John Smith <john@example.com>"},
    {"\"Smith, John\" <john@example.com>", "john@example.com", "Smith, John", "\"Smith, John\" <john@example.com>"},
    {"J. Smith <j@example.com>", "j@example.com", "J. Smith", "\"J. Smith\" <j@example.com>"},
    {"\"Say \\\"hi\\\"\" <a@b.c>", "a@b.c", "Say \"hi\"", "\"Say \\\"hi\\\"\" <a@b.c>"},
    {"john@example.com (John Smith)", "john@example.com", "", "john@example.com"},
    {"\"john smith\"@example.com", "@example.com", "john smith", "john smith <@example.com>"},
    {"<\"john smith\"@example.com>", "john smith@example.com", "", "<\"john smith\"@example.com>"},
    {"john", "john", "", "john"},
    {"john doe", "", "john ", "john  <>"},
    {"<john @ example . com >", "john @example.com", "", "<\"john \"@example.com>"},
    {"<john@example . com >", "john@example.com", "", "john@example.com"},
    {"john@example.com extra", "john@example.comextra", "", "john@example.comextra"},
    {"Name <>", "", "Name", "Name <>"},
    {"<john@example.com", "john@example.", "", "john@example."},
    {"<john@localhost", "john@", "", "john@"},
    {"<john(a (nested) b)@example.com>", "john@example.com", "", "john@example.com"},
    {"\"JOHN@EXAMPLE.COM\" <john@example.com>", "john@example.com", "JOHN@EXAMPLE.COM", "<john@example.com>"},
    {"  \t <a@b.c>  ", "a@b.c", "", "a@b.c"},
    {"", "", "", ""},
    {"(only a comment)", "", "", ""},
    // Letters glued to the front of a quoted string stay in the same word.
    {"Jo\"hn Smith\" <j@x.y>", "j@x.y", "John Smith", "John Smith <j@x.y>"},
};

} // namespace

TEST(EMailAddressItem, ParsesAndWritesTheTableOfForms)
{
    for (const auto& c : kParseCases) {
        TKvEMailAddressItem item;
        item.SetText(c.input);
        EXPECT_EQ(item.Address(), c.address) << c.input;
        EXPECT_EQ(item.Name(), c.name) << c.input;
        EXPECT_EQ(item.Text(), c.text) << c.input;
    }
}

TEST(EMailAddressItem, TextFormQuotesWhatTheAtomSetLacks)
{
    struct Case {
        const char* address;
        const char* name;
        const char* text;
    } cases[] = {
        {"jo^hn@example.com", "", "<\"jo^hn\"@example.com>"},
        {"jo^hn@example.com", "Jo", "Jo <\"jo^hn\"@example.com>"},
        {"john.smith@example.com", "", "john.smith@example.com"},
        // Only the first character outside the atom set decides: a dot leaves the rest unquoted.
        {"a.b c@example.com", "", "a.b c@example.com"},
        {"a\"b\\c@example.com", "", "<\"a\\\"b\\\\c\"@example.com>"},
        {"nodomain", "N", "N <nodomain>"},
        {"", "", ""},
        {"a@b.c", "\xC8\xE2\xE0\xED", "\"\xC8\xE2\xE0\xED\" <a@b.c>"},
        {"a@b.c", "Caf^e", "\"Caf^e\" <a@b.c>"},
        {"a@b.c", "A@B.c", "\"A@B.c\" <a@b.c>"}, // only an exact capitalised copy is left out
    };
    for (const auto& c : cases) {
        TKvEMailAddressItem item;
        item.SetAddress(c.address);
        item.SetName(c.name);
        EXPECT_EQ(item.Text(), c.text) << c.address << " / " << c.name;
    }
}

TEST(EMailAddressItem, ParseErrorsKeepWhatWasCollected)
{
    TKvEMailAddressItem item;
    try {
        item.SetText("<a@b.c> d@e.f");
        FAIL() << "no error";
    } catch (const EKvEmailParseError& e) {
        EXPECT_EQ(e.Message(), "@ Outside address");
    }
    EXPECT_EQ(item.Address(), "a@b.c");

    // A backslash that ends the text inside a quoted string has no character to escape.
    EXPECT_THROW(item.SetText("Ann <\"abc\\"), EKvRangeError);
    EXPECT_EQ(item.Name(), "Ann");
    EXPECT_THROW(item.SetText("\"abc\\"), EKvRangeError);
    // Outside quotes a trailing backslash is only dropped.
    EXPECT_NO_THROW(item.SetText("a@b.c (x\\"));
    EXPECT_EQ(item.Address(), "a@b.c");
}

TEST(EMailAddressItem, UserAndDomainSplitAtTheLastAtAndReplaceAtTheFirst)
{
    TKvEMailAddressItem item;
    item.SetAddress("\"a@b\"@example.com");
    EXPECT_EQ(item.User(), "\"a@b\"");
    EXPECT_EQ(item.Domain(), "example.com");

    item.SetAddress("plain");
    EXPECT_EQ(item.User(), "");
    EXPECT_EQ(item.Domain(), "");
    item.SetUser("u");
    EXPECT_EQ(item.Address(), "u@plain");
    item.SetAddress("plain");
    item.SetDomain("d.org");
    EXPECT_EQ(item.Address(), "plain@d.org");

    item.SetAddress("x@y@z");
    item.SetUser("u");
    EXPECT_EQ(item.Address(), "u@y@z");
    item.SetDomain("d");
    EXPECT_EQ(item.Address(), "u@d");
}

TEST(EMailAddressItem, AssignCopiesOnlyFromTheSameClass)
{
    TKvEMailAddressItem a;
    a.SetText("Ann <ann@example.com>");
    TKvEMailAddressItem b;
    b.Assign(&a);
    EXPECT_EQ(b.Address(), "ann@example.com");
    EXPECT_EQ(b.Name(), "Ann");

    TStringList other;
    try {
        b.Assign(&other);
        FAIL() << "no error";
    } catch (const EKvException& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TStringList to a TKvEMailAddressItem");
    }
}

TEST(EMailAddressList, ParsesListsAndGroups)
{
    struct Case {
        const char* input;
        std::vector<std::pair<std::string, std::string>> items; // address, name
        const char* joined;
    } cases[] = {
        {"a@b.c; d@e.f", {{"a@b.c", ""}, {"d@e.f", ""}}, "a@b.c, d@e.f"},
        {"Team: a@b.c, d@e.f;", {{"a@b.c", ""}, {"d@e.f", ""}}, "a@b.c, d@e.f"},
        {"\"Smith, John\" <j@x.y>, Ann <ann@x.y>",
         {{"j@x.y", "Smith, John"}, {"ann@x.y", "Ann"}},
         "\"Smith, John\" <j@x.y>, Ann <ann@x.y>"},
        {"j@x.y (Smith, John), k@x.y", {{"j@x.y", ""}, {"k@x.y", ""}}, "j@x.y, k@x.y"},
        {"a@b.c, <>, d@e.f", {{"a@b.c", ""}, {"d@e.f", ""}}, "a@b.c, d@e.f"},
        {"a@b.c,,d@e.f,", {{"a@b.c", ""}, {"d@e.f", ""}}, "a@b.c, d@e.f"},
        {"<>", {{"", ""}}, ""},
        {"<>;", {{"", ""}}, ""},
        {"  a@b.c", {{"a@b.c", ""}}, "a@b.c"},
        {"", {}, ""},
        {" \t ", {}, ""},
        // Angle brackets give no protection to a comma inside them: the front half parses to nothing
        // and is dropped, the back half keeps its stray ">".
        {"<a,b@c.d>", {{"b@c.d>", ""}}, "b@c.d>"},
        {"\"a\\\"b\" <x@y.z>, q@r.s", {{"x@y.z", "a\"b"}, {"q@r.s", ""}}, "\"a\\\"b\" <x@y.z>, q@r.s"},
    };
    for (const auto& c : cases) {
        TKvEMailAddressList list;
        list.Add()->SetText("stale@x.y");
        list.ParseAddressList(c.input);
        std::vector<std::pair<std::string, std::string>> got;
        for (int i = 0; i < list.Count(); ++i)
            got.emplace_back(list[i]->Address(), list[i]->Name());
        EXPECT_EQ(got, c.items) << c.input;
        EXPECT_EQ(list.JoinedText(), c.joined) << c.input;
    }
}

TEST(EMailAddressList, AParseErrorEndsTheListAndKeepsItsItem)
{
    TKvEMailAddressList list;
    EXPECT_THROW(list.ParseAddressList("x@y.z, <a@b.c> d@e.f, g@h.i"), EKvEmailParseError);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0]->Address(), "x@y.z");
    EXPECT_EQ(list[1]->Address(), "a@b.c");
}

TEST(EMailAddressList, JoinedTextKeepsTheSeparatorOfALaterEmptyItem)
{
    TKvEMailAddressList list;
    list.Add();
    list.Add()->SetAddress("a@b.c");
    list.Add();
    list.Add()->SetAddress("d@e.f");
    EXPECT_EQ(list.JoinedText(), "a@b.c, , d@e.f");
}

TEST(EMailAddressList, OwnsItsItemsAndRaisesTheListIndexError)
{
    TComponent owner;
    TKvEMailAddressList list(&owner);
    EXPECT_EQ(list.Owner(), &owner);
    TKvEMailAddressItem* item = list.Add();
    EXPECT_EQ(item->Collection(), &list);
    EXPECT_EQ(item->Index(), 0);
    try {
        list.GetItem(1);
        FAIL() << "no error";
    } catch (const EKvListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (1)");
    }
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(EMailAddressHelpers, PositionsCountFromOne)
{
    EXPECT_EQ(PosOfAny("<@", "ab@c<d"), 3);
    EXPECT_EQ(PosOfAny("<@", "abc"), 0);
    EXPECT_EQ(PosOfAny("", "abc"), 0);
    EXPECT_EQ(PosNotIn(AtomChars, "abc.d"), 4);
    EXPECT_EQ(PosNotIn(AtomChars, "abc"), 0);
    EXPECT_EQ(PosNotIn(AtomChars, ""), 0);
    EXPECT_EQ(PosNotIn("", "abc"), 1);
    EXPECT_EQ(TrimCharSet("<>", "<<a<b>>"), "a<b");
    EXPECT_EQ(TrimCharSet("<>", "<>"), "");
    EXPECT_EQ(AtomChars.size(), 80u);
    EXPECT_EQ(AtomCharsWithSpace.size(), 81u);
    EXPECT_EQ(AtomChars.find('^'), std::string_view::npos);
}
