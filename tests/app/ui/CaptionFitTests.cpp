// Every caption, label, edit box, group box and status panel of both windows shows its text whole
// in the font the platform actually gives the windows: the text's width from that font's metrics
// is not above the room the control gives it, and no control reaches out of its parent.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "Unit1.h"
#include "Unit2.h"

using namespace kvtest;

namespace {

// Qt's line edit keeps 2 pixels between its frame and its text on either side.
constexpr int kLineEditTextMargin = 2;

struct Clip {
    std::string what;
    int text;
    int room;
};

std::string Describe(const QWidget* w, const QString& text)
{
    return std::string(w->metaObject()->className()) + " \"" + text.toStdString() + "\"";
}

// The text a control must hold: what it shows, or the widest value it is made for.
QString Sample(const QWidget* w, const QString& shown)
{
    const QVariant fit = w->property("kvFitText");
    return fit.isValid() && fit.toString().size() > shown.size() ? fit.toString() : shown;
}

void CheckControl(const QWidget* w, std::vector<Clip>& clips)
{
    const QFontMetrics fm(w->font());
    const auto check = [&](const QString& text, int width, int room) {
        if (width > room)
            clips.push_back({Describe(w, text), width, room});
    };
    if (const auto* l = qobject_cast<const QLabel*>(w)) {
        if (!l->pixmap().isNull()) {
            check(QStringLiteral("<picture>"), l->pixmap().width(), l->width());
            check(QStringLiteral("<picture, height>"), l->pixmap().height(), l->height());
            return;
        }
        const QString text = Sample(l, l->text());
        if (text.isEmpty())
            return;
        const int room = l->contentsRect().width() - 2 * l->margin() - std::max(0, l->indent());
        check(text, fm.horizontalAdvance(text), room);
        check(text + QStringLiteral(" (height)"), fm.height(), l->contentsRect().height());
    } else if (const auto* e = qobject_cast<const QLineEdit*>(w)) {
        const QString text = Sample(e, e->displayText());
        QStyleOptionFrame opt;
        opt.initFrom(e);
        opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
        const QRect contents = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e);
        const QMargins tm = e->textMargins();
        const int room = contents.width() - tm.left() - tm.right() - 2 * kLineEditTextMargin;
        check(text, fm.horizontalAdvance(text), room);
        check(QStringLiteral("<edit height>"), fm.height(), contents.height() - tm.top() - tm.bottom());
    } else if (const auto* c = qobject_cast<const QCheckBox*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(c);
        opt.text = c->text();
        const QRect contents = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c);
        check(c->text(), fm.horizontalAdvance(c->text()), contents.width());
    } else if (const auto* b = qobject_cast<const QPushButton*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
        const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
        check(b->text(), fm.horizontalAdvance(b->text()) + icon, contents.width());
    } else if (const auto* g = qobject_cast<const QGroupBox*>(w)) {
        if (g->title().isEmpty())
            return;
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.lineWidth = 1;
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        const QRect label = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        // The title must end before the frame's far corner, as far from it as it starts from the near one.
        check(g->title(), label.right() + 1, g->width() - label.left());
    } else if (const auto* t = qobject_cast<const QToolButton*>(w)) {
        check(QStringLiteral("<tool picture>"), t->iconSize().width(), t->width());
    }
}

// Controls that the windows place themselves reach no further than their parent.
void CheckInsideParent(const QWidget* w, std::vector<Clip>& clips)
{
    const QWidget* p = w->parentWidget();
    if (!p || w->isWindow())
        return;
    const QRect g = w->geometry();
    if (g.right() >= p->width())
        clips.push_back({Describe(w, QStringLiteral("<right edge in parent>")), g.right() + 1, p->width()});
    if (g.bottom() >= p->height())
        clips.push_back({Describe(w, QStringLiteral("<bottom edge in parent>")), g.bottom() + 1, p->height()});
}

std::vector<Clip> ClippedControls(const QWidget* window, bool placedWindow)
{
    std::vector<Clip> clips;
    int controls = 0;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        // Qt's own helpers, and what is not on the screen, have nothing to show.
        if (w->isWindow() || !w->isVisible() || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        ++controls;
        CheckControl(w, clips);
        if (placedWindow)
            CheckInsideParent(w, clips);
    }
    EXPECT_GT(controls, 10);
    return clips;
}

std::string Report(const std::vector<Clip>& clips)
{
    std::string out;
    for (const Clip& c : clips)
        out += c.what + ": needs " + std::to_string(c.text) + ", has " + std::to_string(c.room) + "\n";
    return out;
}

} // namespace

TEST(CaptionFit, MainWindow)
{
    TForm1& form = MainWindow();
    ASSERT_TRUE(form.isVisible());
    const auto clips = ClippedControls(&form, false);
    EXPECT_TRUE(clips.empty()) << Report(clips);
    // What status panel 1 shows during a run fits as well.
    form.StatusBar1->SetPanelText(1, Ansi(u8" Текущий адресат: ivan.petrov@example.com [Иван Петров]"));
    QApplication::processEvents();
    const auto during = ClippedControls(&form, false);
    form.StatusBar1->SetPanelText(1, Ansi(u8" Готово"));
    EXPECT_TRUE(during.empty()) << Report(during);
    EXPECT_GE(form.width(), 672);
}

TEST(CaptionFit, SettingsWindow)
{
    auto form = std::make_unique<TForm2>();
    form->DoCreate();
    form->show();
    ASSERT_TRUE(WaitUntil([&] { return form->isVisible(); }));
    QApplication::processEvents();
    const auto clips = ClippedControls(form.get(), true);
    EXPECT_TRUE(clips.empty()) << Report(clips);
    // The window grew rather than cut, and kept its arrangement: the port box still sits
    // between the server and the time-out, the buttons still in one row.
    EXPECT_GE(form->width(), 664);
    EXPECT_GE(form->height(), 487);
    const auto left = [](const QWidget* w) { return w->mapTo(w->window(), QPoint(0, 0)).x(); };
    EXPECT_LT(left(form->LabeledEdit3), left(form->LabeledEdit7));
    EXPECT_LT(left(form->LabeledEdit7), left(form->LabeledEdit8));
    EXPECT_EQ(form->BitBtn5->y(), form->BitBtn7->y());
    // Each caption's picture stands in the room its blanks leave, not over the caption's text.
    for (const QLabel* picture :
         {form->Picture1, form->Picture2, form->Picture3, form->Picture4, form->Picture5, form->Picture6}) {
        ASSERT_FALSE(picture->pixmap().isNull());
        EXPECT_GE(picture->width(), 16);
    }
    form->hide();
    form->DoDestroy();
}
