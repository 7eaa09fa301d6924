// The forms layer: filter strings, list box order, events also from code, the dialog service,
// the error box for escaping exceptions and the order in which forms go.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <stdexcept>

#include "KvControls.h"
#include "KvForms.h"
#include "KvTranslations.h"
#include "UiTestSupport.h"

using namespace kvtest;
using kv::ui::TranslateFilter;

TEST(FormsLayer, FilterStringsBecomeQtFilters)
{
    struct Case {
        std::u8string in, out;
    };
    const Case cases[] = {
        {u8"Все файлы (*.*)|*.*", u8"Все файлы (*)"},
        {u8"Текстовые документы (*.txt)|*.txt|Все файлы (*.*)|*.*", u8"Текстовые документы (*.txt);;Все файлы (*)"},
        {u8"RTF, HTML, HTM, MHT|*.txt;*.rtf;*.html;*.htm;*.mht|Все файлы|*.*",
         u8"RTF, HTML, HTM, MHT (*.txt *.rtf *.html *.htm *.mht);;Все файлы (*)"},
        {u8"", u8""},
        {u8"Без маски", u8"Без маски (*)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranslateFilter(Ansi(c.in)), Ansi(c.out)) << kv::Cp1251ToUtf8(Ansi(c.in));
}

TEST(FormsLayer, SortedListBoxOrdersLikeWindows)
{
    kv::ui::TListBox box;
    box.SetSorted(true);
    for (const char8_t* s : {u8"b", u8"Б", u8"A", u8"а", u8"a", u8"B"})
        box.Add(Ansi(s));
    std::vector<std::string> got;
    for (int i = 0; i < box.Count(); ++i)
        got.push_back(kv::Cp1251ToUtf8(box.Item(i)));
    // Case does not count; a line equal to others goes after them; Latin before Cyrillic.
    const std::vector<std::string> want = {"A", "a", "b", "B", "а", "Б"};
    EXPECT_EQ(got, want);

    kv::ui::TListBox plain;
    plain.Add("b");
    plain.Add("a");
    EXPECT_EQ(plain.Item(0), "b");
    EXPECT_THROW(plain.Delete(5), EKvListError);
}

// A list that gets a line and selects it, as the report does with every line: the list answers
// with the new line at once, and the view has all of them soon after, the last one current and
// in view; one that keeps its lines as shown holds a long line cut, the others whole. A line or
// mark set during a batch, a deletion and a sorted insert leave list and view alike.
TEST(FormsLayer, ListBoxAddsAndSelectsLinesInBatchesAndCutsOnlyWhereAsked)
{
    QWidget window;
    window.resize(400, 100);
    auto* report = new kv::ui::TListBox(&window);
    report->setGeometry(0, 0, 400, 100);
    report->SetKeepsShownText(true);
    window.show();
    const QAbstractItemModel* view = report->model();
    const std::string longLine = "550 " + std::string(160'000, 'x');
    for (int i = 0; i < 5000; ++i) {
        report->Add(i == 1234 ? longLine : "line " + std::to_string(i));
        report->SetItemIndex(report->Count() - 1);
        ASSERT_EQ(report->ItemIndex(), i);
        ASSERT_EQ(report->Count(), i + 1);
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(WaitUntil([&] { return view->rowCount() == 5000 && report->currentIndex().row() == 4999; }));
    const QRect last = report->visualRect(report->currentIndex());
    EXPECT_TRUE(last.top() >= 0 && last.bottom() <= report->viewport()->rect().bottom()) << "the last line is in view";
    EXPECT_TRUE(report->selectionModel()->isSelected(report->currentIndex()));
    EXPECT_EQ(report->Item(4999), "line 4999");
    EXPECT_EQ(report->Item(1234), longLine.substr(0, kv::ui::kMaxShownLength) + "...");
    EXPECT_EQ(view->data(view->index(1234, 0)).toString(), kv::ui::ToQ(report->Item(1234)));
    EXPECT_EQ(report->Lines()[1234], report->Item(1234));
    // Copying takes the current line as it is shown.
    report->SetItemIndex(1234);
    QTest::keyClick(report, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kv::ui::ToQ(report->Item(1234)));

    // The list scrolls across to the end of its widest line.
    EXPECT_GE(report->horizontalScrollBar()->maximum(),
              report->fontMetrics().horizontalAdvance(kv::ui::ToQ(report->Item(1234))) - report->viewport()->width());
    EXPECT_GT(report->horizontalScrollBar()->maximum(), 0);

    report->Delete(0);
    EXPECT_EQ(report->ItemIndex(), -1) << "no line selected after a deletion";
    EXPECT_EQ(view->rowCount(), 4999);
    report->Clear();
    EXPECT_EQ(report->Count(), 0);
    EXPECT_EQ(report->ItemIndex(), -1);
    EXPECT_EQ(view->rowCount(), 0);

    // Attachment paths and recipient entries stay whole.
    kv::ui::TListBox paths;
    paths.SetSorted(true);
    const std::string longPath = "/tmp/" + std::string(5000, 'p');
    paths.Add("/b");
    paths.Add(longPath);
    paths.Add("/a");
    EXPECT_EQ(paths.Lines().Text(), TStringList({"/a", "/b", longPath}).Text());
    EXPECT_EQ(paths.model()->rowCount(), 3) << "a sorted insert reaches the view at once";
    EXPECT_EQ(paths.model()->data(paths.model()->index(2, 0)).toString(), kv::ui::ShownText(longPath));

    kv::ui::TCheckListBox entries;
    int clicks = 0;
    entries.OnClickCheck = [&] { ++clicks; };
    const std::string longEntry = std::string(3000, 'a') + "@example.org";
    for (int i = 0; i < 3; ++i)
        entries.SetChecked(entries.Add(i == 1 ? longEntry : "e" + std::to_string(i) + "@example.org"), i != 2);
    EXPECT_EQ(entries.Item(1), longEntry);
    EXPECT_EQ(clicks, 2);
    entries.SetChecked(0, true);
    EXPECT_EQ(clicks, 2) << "no change, no event";
    ASSERT_TRUE(WaitUntil([&] { return entries.model()->rowCount() == 3; }));
    const QModelIndex third = entries.model()->index(2, 0);
    EXPECT_EQ(entries.model()->data(third, Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_TRUE(entries.model()->flags(third) & Qt::ItemIsUserCheckable);
    // As the view does it when the user clicks the box.
    entries.model()->setData(third, Qt::Checked, Qt::CheckStateRole);
    EXPECT_TRUE(entries.Checked(2));
    EXPECT_EQ(clicks, 3);
}

namespace {
// How far across a shown list lets its lines be seen: its width and what it scrolls.
int ReachAcross(kv::ui::TListBox& list)
{
    EXPECT_TRUE(WaitUntil([&] { return list.model()->rowCount() == list.Count(); }));
    list.doItemsLayout();
    return list.horizontalScrollBar()->maximum() + list.viewport()->width();
}

int ReachOfOne(const std::string& line)
{
    QWidget window;
    window.resize(100, 100);
    auto* list = new kv::ui::TCheckListBox(&window);
    list->setGeometry(0, 0, 100, 100);
    list->Add(line);
    window.show();
    return ReachAcross(*list);
}
} // namespace

// A list scrolls across to the end of its widest line, found among thousands without laying out
// each: also where it is not the longest (Cyrillic, wider than a longer Latin line; signs from
// other scripts), wherever it stands, and again once it is gone.
TEST(FormsLayer, ListScrollsAcrossToTheEndOfItsWidestLine)
{
    const struct {
        const char* name;
        std::string filler; // a line that stands thousands of times, with a digit
        std::string widest;
        std::string next; // the widest once that one is gone
        int at;           // where the widest stands among the fillers
    } cases[] = {
        {"latin", "reader@example.org", "a.long.recipient.name@example.org [Recipient Name]",
         "a.long.recipient.name@example.org [Recipient]", 1500},
        {"cyrillic", "illi.lili.illi.lili.illi.lili.illi@ill.li", Ansi(u8"Щукин Жан Шамиль [ЖШЩЮ]"),
         Ansi(u8"Щукин Жан Шамиль [ЖШ]"), 0},
        {"mixed", "illi.lili.illi.lili.illi.lili.illi@ill.li", Ansi(u8"Ющенко Ж. Ш. № 5 — ™ [ЖЩ]"),
         Ansi(u8"Ющенко Ж. Ш. № 5 — ™ [Ж]"), 2999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Narrower than every line.
        QWidget window;
        window.resize(100, 100);
        auto* list = new kv::ui::TCheckListBox(&window);
        list->setGeometry(0, 0, 100, 100);
        int widestRow = -1;
        for (int i = 0; i < 3000; ++i) {
            if (i == c.at)
                widestRow = list->Add(c.widest);
            if (i == 1000)
                list->Add(c.next);
            list->Add(c.filler + " " + std::to_string(i % 10));
        }
        window.show();
        // The widest is wider than the fillers, and in the other scripts shorter.
        const QFontMetricsF fm(list->font());
        const QString filler = kv::ui::ToQ(c.filler + " 0");
        ASSERT_GT(fm.horizontalAdvance(kv::ui::ToQ(c.next)), fm.horizontalAdvance(filler));
        if (std::string(c.name) != "latin") {
            ASSERT_LT(kv::ui::ToQ(c.widest).size(), filler.size());
        }

        // As far across as the widest line alone takes, a pixel for rounding at most beyond.
        const int widest = ReachOfOne(c.widest);
        EXPECT_GE(ReachAcross(*list), widest);
        EXPECT_LE(ReachAcross(*list), widest + 1);
        list->Delete(widestRow);
        const int next = ReachOfOne(c.next);
        EXPECT_GE(ReachAcross(*list), next);
        EXPECT_LE(ReachAcross(*list), next + 1);
    }
}

TEST(FormsLayer, ChangeAndClickEventsAlsoFromCode)
{
    kv::ui::TLabeledEdit edit;
    int changes = 0;
    edit.OnChange = [&] { ++changes; };
    edit.SetText(Ansi(u8"почта@пример"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(edit.Text(), Ansi(u8"почта@пример"));
    edit.SetText(Ansi(u8"почта@пример"));
    EXPECT_EQ(changes, 1) << "no change, no event";

    kv::ui::TCheckBox box;
    int clicks = 0;
    box.OnClick = [&] { ++clicks; };
    box.SetChecked(true);
    box.SetChecked(true);
    box.SetChecked(false);
    EXPECT_EQ(clicks, 2);

    kv::ui::TCheckListBox list;
    list.Add("x@a.ru");
    EXPECT_FALSE(list.Checked(0));
    list.SetChecked(0, true);
    EXPECT_TRUE(list.Checked(0));
}

TEST(FormsLayer, ExceptionOutOfAHandlerEndsInTheErrorBox)
{
    Dialogs().Reset();
    kv::ui::TMenuItem item("x", nullptr);
    item.OnClick = [] { throw EKvFileError(Ansi(u8"Не удается открыть файл")); };
    item.Click();
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].kind, kv::ui::TMsgKind::mkError);
    EXPECT_EQ(Dialogs().boxes[0].text, Ansi(u8"Не удается открыть файл"));

    kv::ui::TBitBtn button;
    button.OnClick = [] { throw std::runtime_error("boom"); };
    button.Click();
    ASSERT_EQ(Dialogs().boxes.size(), 2u);
    EXPECT_EQ(Dialogs().boxes[1].text, "boom");
}

TEST(FormsLayer, DialogsGoThroughTheService)
{
    Dialogs().Reset();
    Dialogs().inputAnswers.push_back({false, ""});
    EXPECT_EQ(kv::ui::InputBox("c", "p", "default"), "default");
    Dialogs().inputAnswers.push_back({true, Ansi(u8"новый")});
    EXPECT_EQ(kv::ui::InputBox("c", "p", "default"), Ansi(u8"новый"));

    Dialogs().yesNoAnswers.push_back(kv::ui::mrYes);
    EXPECT_EQ(kv::ui::AskYesNo(Ansi(u8"Выйти?"), Ansi(u8"Подтверждение")), kv::ui::mrYes);
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_FALSE(Dialogs().boxes[0].hasOwner);
    EXPECT_EQ(Dialogs().boxes[0].caption, Ansi(u8"Подтверждение"));

    kv::ui::TOpenDialog open(nullptr);
    open.Filter = Ansi(u8"Все файлы (*.*)|*.*");
    open.AllowMultiSelect = true;
    Dialogs().AnswerFiles({"/tmp/a", "/tmp/b"});
    ASSERT_TRUE(open.Execute());
    EXPECT_EQ(open.FileName, "/tmp/a");
    EXPECT_EQ(open.Files.size(), 2u);
    ASSERT_EQ(Dialogs().fileRequests.size(), 1u);
    EXPECT_EQ(Dialogs().fileRequests[0].qtFilter, Ansi(u8"Все файлы (*)"));
    EXPECT_TRUE(Dialogs().fileRequests[0].allowMultiSelect);
    Dialogs().AnswerCancel();
    EXPECT_FALSE(open.Execute());
}

TEST(FormsLayer, SaveDialogAddsTheExtensionOfTheChosenType)
{
    const std::string filter = Ansi(u8"Веб-архив (*.mht)|*.mht;*.mhtml|Страница (*.html;*.htm)|*.html;*.htm|"
                                    u8"Все файлы (*.*)|*.*|Без маски|");
    EXPECT_EQ(kv::ui::FilterExtension(filter, 1), "mht");
    EXPECT_EQ(kv::ui::FilterExtension(filter, 2), "html");
    EXPECT_EQ(kv::ui::FilterExtension(filter, 3), "") << "every file is no single type";
    EXPECT_EQ(kv::ui::FilterExtension(filter, 4), "");
    EXPECT_EQ(kv::ui::FilterExtension(filter, 5), "") << "past the last type";

    struct Case {
        const char* typed;
        int filterIndex;
        const char* saved;
    } cases[] = {
        {"/tmp/letter", 2, "/tmp/letter.html"},    {"/tmp/letter", 1, "/tmp/letter.mht"},
        {"/tmp/letter", 3, "/tmp/letter.txt"}, // the dialog's own default
        {"/tmp/letter.htm", 1, "/tmp/letter.htm"}, {"/tmp/dir.d/letter", 2, "/tmp/dir.d/letter.html"},
    };
    kv::ui::TSaveDialog save(nullptr);
    save.Filter = filter;
    save.DefaultExt = "txt";
    for (const Case& c : cases) {
        Dialogs().Reset();
        Dialogs().AnswerFiles({c.typed}, c.filterIndex);
        ASSERT_TRUE(save.Execute());
        EXPECT_EQ(save.FileName, c.saved) << c.typed << " as type " << c.filterIndex;
        EXPECT_EQ(save.FilterIndex, c.filterIndex);
    }
    // An open dialog takes the names as they are.
    kv::ui::TOpenDialog open(nullptr);
    open.Filter = filter;
    Dialogs().AnswerFiles({"/tmp/letter"}, 2);
    ASSERT_TRUE(open.Execute());
    EXPECT_EQ(open.FileName, "/tmp/letter");
    Dialogs().Reset();
}

TEST(FormsLayer, WaitingForAMessageComesBackWithoutOne)
{
    QElapsedTimer t;
    t.start();
    kv::ui::Application()->HandleMessage();
    EXPECT_LT(t.elapsed(), 2000);
}

namespace {
std::vector<std::string> g_destroyed;
struct ProbeA : kv::ui::TForm {
    ProbeA()
    {
        OnDestroy = [] { g_destroyed.push_back("A"); };
    }
};
struct ProbeB : kv::ui::TForm {
    ProbeB()
    {
        OnDestroy = [] { g_destroyed.push_back("B"); };
    }
};
} // namespace

TEST(FormsLayer, FormsAreDestroyedLastCreatedFirst)
{
    kv::ui::TApplication app;
    auto* a = app.CreateForm<ProbeA>();
    app.CreateForm<ProbeB>();
    EXPECT_EQ(app.MainForm(), a);
    app.DestroyForms();
    EXPECT_EQ(g_destroyed, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(app.MainForm(), nullptr);
}

TEST(FormsLayer, QtDialogsSpeakTheUsersLanguage)
{
    ASSERT_TRUE(kv::ui::InstallQtTranslations(QLocale(QLocale::Russian, QLocale::Russia)))
        << "Qt's translations (qt6-translations-l10n) are missing";
    // The program's own question box, as the user meets it: its buttons come from Qt.
    QStringList buttons;
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            for (QAbstractButton* b : box->buttons())
                buttons << b->text().remove(QLatin1Char('&'));
            box->button(QMessageBox::No)->click();
        }
    });
    kv::ui::TQtDialogService real;
    EXPECT_EQ(real.MessageBox(nullptr, Ansi(u8"Выйти?"), Ansi(u8"Подтверждение"), kv::ui::TMsgKind::mkYesNo),
              kv::ui::mrNo);
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({QStringLiteral(u"Да"), QStringLiteral(u"Нет")}));
    // The file dialog's and the input box's buttons.
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "&Open").remove(QLatin1Char('&')), QStringLiteral(u"Открыть"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral(u"Отмена"));

    kv::ui::RemoveQtTranslations();
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    EXPECT_FALSE(kv::ui::InstallQtTranslations(QLocale(QLocale::English, QLocale::UnitedStates)));
}
