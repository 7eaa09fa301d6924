// The standard controls the program's windows use, with the program's cp1251 text and its events.
// Events are std::function members; each runs through Guarded, so a handler's exception ends in
// the error box and never in Qt.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "KvClasses.h"

namespace kv::ui {

// What a control needs to show its caption or text whole in the font it actually uses (the
// platform substitutes its own fonts for the ones the windows ask for), measured with the font's
// metrics and the style's frames and margins. A control's "kvFitText" property, when set, names
// the widest text it must hold (a port box holds five digits, a status panel a recipient);
// otherwise its current text counts. 0 for a control without a text of its own.
int TextFitWidth(const QWidget* control);
int TextFitHeight(const QWidget* control);
// Sets the "kvFitText" property from the program's text.
void SetFitText(QWidget* control, const std::string& text);

// Every control of this layer shows text as text: a recipient entry, a file name or a server's
// reply that reads like markup (<img src="/dev/zero">) is shown as the characters it is, never
// rendered, so nothing it names is ever loaded. Hints (tool tips) are made plain the same way.

// A line longer than any window shows (a recipient entry of megabytes) is shown cut, with "..."
// after it: laying out all of it would hold the window for minutes. What the control holds
// (a list's Item, a label's Caption) stays whole, except in a list that keeps its lines as shown.
inline constexpr size_t kMaxShownLength = 2000;
QString ShownText(std::string_view text);
// The program's text as it is shown: cut after kMaxShownLength characters, with "...".
std::string CutText(std::string_view text);

// A label of the program's text.
class TLabel : public QLabel {
public:
    explicit TLabel(QWidget* parent = nullptr);
    std::string Caption() const;
    void SetCaption(const std::string& caption);
};

// A tool tip that shows the text as it is.
QString PlainToolTip(const std::string& hint);

// An edit box with its label above it. OnChange runs for every change of the text, also one made
// from code.
class TLabeledEdit : public QWidget {
public:
    explicit TLabeledEdit(QWidget* parent = nullptr);
    std::string Text() const;
    void SetText(const std::string& text);
    std::string LabelCaption() const;
    void SetLabelCaption(const std::string& caption);
    void SetPasswordMode(bool on);
    QLineEdit* Edit() const { return edit_; }
    QLabel* EditLabel() const { return label_; }
    std::function<void()> OnChange;

private:
    TLabel* label_;
    QLineEdit* edit_;
};

// OnClick runs whenever the check mark changes, also when Checked is set from code.
class TCheckBox : public QCheckBox {
public:
    explicit TCheckBox(QWidget* parent = nullptr);
    bool Checked() const { return isChecked(); }
    void SetChecked(bool on) { setChecked(on); }
    void SetCaption(const std::string& caption);
    std::function<void()> OnClick;
};

class TListLines;

// A list of text lines. Sorted, it orders as the Windows list box does: case-insensitive and
// locale-aware; a line equal to others goes after them.
//
// A line added at the end costs the same in a list of 10^5 lines as in one of ten, also when it
// is selected (and so brought into view) at once, as a report does with every line: the view
// learns of the new lines in batches, at most one layout of the whole list per batch, and a batch
// lasts several times as long as that layout took. Until then the list's own answers (Count,
// Item, ItemIndex) already hold the new lines. Every line is laid out as wide as the widest, so
// the list scrolls across to the end of it; the widest is found without laying out each line
// (KvWidestLine.h), so a list of 10^6 lines loads as fast as its lines are added.
class TListBox : public QListView {
public:
    explicit TListBox(QWidget* parent = nullptr);
    ~TListBox() override;
    int Count() const;
    std::string Item(int index) const;
    int Add(const std::string& line); // index where it landed
    void Delete(int index);
    void Clear();
    int ItemIndex() const;
    void SetItemIndex(int index);
    bool Sorted() const { return sorted_; }
    void SetSorted(bool on);
    // A list that keeps its lines as it shows them: a line longer than kMaxShownLength is held
    // cut, with "...", so what is saved or copied from it is what the window showed. For a report
    // of texts from outside (a server's replies of any length).
    bool KeepsShownText() const { return keepShown_; }
    void SetKeepsShownText(bool on) { keepShown_ = on; }
    TStringList Lines() const;
    void SetLines(const TStringList& lines);
    std::string Hint() const;
    void SetHint(const std::string& hint);

    void doItemsLayout() override;

protected:
    void changeEvent(QEvent* event) override;
    TListLines* lines_;

private:
    // Tells the view of the lines added since the last batch and selects what SetItemIndex asked.
    void ShowPending();
    void SelectInView(int index);

    bool sorted_ = false;
    bool keepShown_ = false;
    // SetItemIndex waits for the lines it names to reach the view.
    bool selectPending_ = false;
    int pendingIndex_ = -1;
    QTimer* batch_;
    QElapsedTimer sinceBatch_;
    int batchMs_ = 0;
};

// A list box whose lines carry check marks. OnClickCheck runs whenever a mark changes, also when
// it is set from code.
class TCheckListBox : public TListBox {
public:
    explicit TCheckListBox(QWidget* parent = nullptr);
    bool Checked(int index) const;
    void SetChecked(int index, bool on);
    std::function<void()> OnClickCheck;
};

class TProgressBar : public QProgressBar {
public:
    explicit TProgressBar(QWidget* parent = nullptr);
    int Min() const { return minimum(); }
    int Max() const { return maximum(); }
    int Position() const { return value(); }
    void SetMin(int v) { setMinimum(v); }
    void SetMax(int v) { setMaximum(v); }
    void SetPosition(int v) { setValue(v); }
    bool Visible() const { return isVisible() || !isHidden(); }
    void SetVisible(bool on) { setVisible(on); }
};

// Status bar with panels of fixed width; the last one takes what is left.
class TStatusBar : public QStatusBar {
public:
    explicit TStatusBar(QWidget* parent = nullptr);
    int AddPanel(int width, const std::string& text = {});
    int PanelCount() const { return int(panels_.size()); }
    std::string PanelText(int index) const;
    void SetPanelText(int index, const std::string& text);
    int PanelWidth(int index) const { return widths_.at(size_t(index)); }
    TLabel* Panel(int index) const { return panels_.at(size_t(index)); }
    // That height, or more when the panels' text needs it in the font in use.
    void SetFittedHeight(int height);
    // The panel's place in the status bar's own coordinates.
    QRect PanelRect(int index) const;

private:
    std::vector<TLabel*> panels_;
    std::vector<int> widths_;
};

// A picture of size x size pixels, drawn by 'draw' with antialiasing on a transparent ground in
// a 32-unit grid (scaled to the size): the program carries no image files.
QPixmap DrawPicture(int size, const std::function<void(QPainter&)>& draw);

class TImageList {
public:
    TImageList(int width, int height) : width_(width), height_(height) {}
    int Width() const { return width_; }
    int Height() const { return height_; }
    int Count() const { return int(icons_.size()); }
    int Add(const QIcon& icon);
    QIcon Icon(int index) const;

private:
    int width_, height_;
    std::vector<QIcon> icons_;
};

// A menu command. Click() runs it as the user would.
class TMenuItem : public QAction {
public:
    TMenuItem(const std::string& caption, QObject* parent);
    std::string Caption() const;
    std::string Hint() const;
    void SetHint(const std::string& hint);
    void Click() { trigger(); }
    std::function<void()> OnClick;
};

// Adds a command to a menu; a caption "-" gives a separator and no item.
TMenuItem* AddMenuItem(QMenu* menu, const std::string& caption, QObject* owner);
QMenu* AddSubMenu(QMenuBar* bar, const std::string& caption);

// A pop-up menu shown on a control's context request.
class TPopupMenu : public QMenu {
public:
    explicit TPopupMenu(QWidget* parent = nullptr) : QMenu(parent) {}
    TMenuItem* Add(const std::string& caption) { return AddMenuItem(this, caption, this); }
    void AttachTo(QWidget* control);
};

class TToolButton : public QToolButton {
public:
    TToolButton(QWidget* parent, const TImageList& images, int imageIndex, const std::string& caption,
                const std::string& hint);
    std::string Hint() const;
    // The button runs that menu command.
    void SetMenuItem(TMenuItem* item) { item_ = item; }
    TMenuItem* MenuItem() const { return item_; }
    std::function<void()> OnClick;

private:
    TMenuItem* item_ = nullptr;
};

class TToolBar : public QToolBar {
public:
    explicit TToolBar(QWidget* parent = nullptr);
    void AddSeparator(int width);
    TToolButton* AddButton(const TImageList& images, int imageIndex, const std::string& caption,
                           const std::string& hint, int width, int height);
};

// A push button with a picture.
class TBitBtn : public QPushButton {
public:
    explicit TBitBtn(QWidget* parent = nullptr);
    void SetCaption(const std::string& caption);
    void SetGlyph(const TImageList& images, int imageIndex);
    void Click() { click(); }
    std::function<void()> OnClick;
};

// A captioned frame whose single control fills it.
class TGroupBox : public QGroupBox {
public:
    TGroupBox(const std::string& caption, QWidget* parent = nullptr);
    void SetClient(QWidget* control);
};

} // namespace kv::ui
