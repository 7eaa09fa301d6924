#include "KvControls.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

#include "KvForms.h"
#include "KvUiText.h"
#include "KvWidestLine.h"

namespace kv::ui {

namespace {
// Qt's line edit keeps this much room between its frame and its text on each side, and above
// and below it (the values QLineEdit uses itself).
constexpr int kLineEditHorizontalMargin = 2;
constexpr int kLineEditVerticalMargin = 1;

QString FitText(const QWidget* w, const QString& own)
{
    const QVariant v = w->property("kvFitText");
    if (v.isValid()) {
        const QString fit = v.toString();
        return fit.size() > own.size() ? fit : own;
    }
    return own;
}

QSize LineEditNeed(const QLineEdit* e)
{
    const QFontMetrics fm(e->font());
    const QString text = FitText(e, e->displayText());
    const QMargins tm = e->textMargins();
    const QMargins cm = e->contentsMargins();
    const int w = fm.horizontalAdvance(text) + 2 * kLineEditHorizontalMargin + tm.left() + tm.right() + cm.left() +
                  cm.right() + 1; // the cursor
    const int h =
        std::max(fm.height(), 14) + 2 * kLineEditVerticalMargin + tm.top() + tm.bottom() + cm.top() + cm.bottom();
    QStyleOptionFrame opt;
    opt.initFrom(e);
    opt.rect = QRect(0, 0, w, h);
    opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    return e->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, QSize(w, h), e);
}

QSize LabelNeed(const QLabel* l)
{
    if (l->text().isEmpty() && !l->property("kvFitText").isValid()) {
        if (!l->pixmap().isNull())
            return l->pixmap().deviceIndependentSize().toSize();
        return {};
    }
    const QFontMetrics fm(l->font());
    const QString text = FitText(l, l->text());
    const QMargins cm = l->contentsMargins();
    const int frame = 2 * l->frameWidth() + 2 * l->margin();
    int w = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        w = std::max(w, fm.horizontalAdvance(line));
    const int lines = int(text.count(QLatin1Char('\n'))) + 1;
    return {w + frame + cm.left() + cm.right() + std::max(0, l->indent()),
            lines * fm.height() + frame + cm.top() + cm.bottom()};
}

QSize GroupBoxNeed(const QGroupBox* g)
{
    if (g->title().isEmpty())
        return {};
    // The style places the title (some styles draw it bold) after a margin; the same margin is
    // wanted before the frame's other corner.
    QStyleOptionGroupBox opt;
    opt.initFrom(g);
    opt.rect = QRect(0, 0, 100000, g->height());
    opt.text = g->title();
    opt.textAlignment = g->alignment();
    opt.lineWidth = 1;
    opt.features = g->isFlat() ? QStyleOptionFrame::Flat : QStyleOptionFrame::None;
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (g->isCheckable())
        opt.subControls |= QStyle::SC_GroupBoxCheckBox;
    const QRect label = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
    return {2 * std::max(0, label.left()) + label.width(), label.height()};
}

QSize Need(const QWidget* w)
{
    if (const auto* e = qobject_cast<const QLineEdit*>(w))
        return LineEditNeed(e);
    if (const auto* l = qobject_cast<const QLabel*>(w))
        return LabelNeed(l);
    if (const auto* g = qobject_cast<const QGroupBox*>(w))
        return GroupBoxNeed(g);
    if (const auto* t = qobject_cast<const QToolButton*>(w)) {
        if (t->toolButtonStyle() == Qt::ToolButtonIconOnly)
            return t->iconSize();
        return t->sizeHint();
    }
    if (const auto* c = qobject_cast<const QCheckBox*>(w)) {
        if (c->text().isEmpty())
            return {};
        // Across, all the style wants; down, the text or the box, whichever is taller (the
        // style's hint adds room for a focus frame that a line of its own need not have).
        QStyleOptionButton opt;
        opt.initFrom(c);
        const int box = c->style()->pixelMetric(QStyle::PM_IndicatorHeight, &opt, c);
        return {c->sizeHint().width(), std::max(QFontMetrics(c->font()).height(), box)};
    }
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
        if (b->text().isEmpty())
            return {};
        return b->sizeHint();
    }
    return {};
}
} // namespace

int TextFitWidth(const QWidget* control)
{
    return control ? Need(control).width() : 0;
}

int TextFitHeight(const QWidget* control)
{
    return control ? Need(control).height() : 0;
}

void SetFitText(QWidget* control, const std::string& text)
{
    control->setProperty("kvFitText", ToQ(text));
}

// ---- Text as text ------------------------------------------------------------------------------

namespace {
// What a label or a control's hint holds whole, beside what it shows.
constexpr const char* kCaptionProperty = "kvWholeText";
constexpr const char* kHintProperty = "kvHint";

// The tool tip carries the hint as escaped markup: Qt has no plain form for tool tips.
void SetPlainHint(QWidget* w, const std::string& hint)
{
    w->setProperty(kHintProperty, QByteArray::fromStdString(hint));
    w->setToolTip(PlainToolTip(hint));
}

std::string PlainHint(const QObject* o)
{
    return o->property(kHintProperty).toByteArray().toStdString();
}
} // namespace

QString ShownText(std::string_view text)
{
    if (text.size() <= kMaxShownLength)
        return ToQ(text);
    return ToQ(text.substr(0, kMaxShownLength)) + QStringLiteral("...");
}

std::string CutText(std::string_view text)
{
    if (text.size() <= kMaxShownLength)
        return std::string(text);
    return std::string(text.substr(0, kMaxShownLength)) + "...";
}

QString PlainToolTip(const std::string& hint)
{
    return hint.empty() ? QString() : Qt::convertFromPlainText(ToQ(hint), Qt::WhiteSpaceNormal);
}

TLabel::TLabel(QWidget* parent) : QLabel(parent)
{
    // Qt's default takes a text that looks like markup for rich text and renders it, loading the
    // pictures and files it names.
    setTextFormat(Qt::PlainText);
}

std::string TLabel::Caption() const
{
    const QVariant whole = property(kCaptionProperty);
    return whole.isValid() ? whole.toByteArray().toStdString() : FromQ(text());
}

void TLabel::SetCaption(const std::string& caption)
{
    setProperty(kCaptionProperty, QByteArray::fromStdString(caption));
    setText(ShownText(caption));
}

// ---- TLabeledEdit ----------------------------------------------------------------------------

TLabeledEdit::TLabeledEdit(QWidget* parent) : QWidget(parent), label_(new TLabel(this)), edit_(new QLineEdit(this))
{
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    lay->addWidget(label_);
    lay->addWidget(edit_);
    label_->setBuddy(edit_);
    // When the box is taller than its two parts, the label keeps to the edit below it.
    label_->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    QObject::connect(edit_, &QLineEdit::textChanged, this, [this] {
        if (OnChange)
            Guarded([this] { OnChange(); });
    });
}

std::string TLabeledEdit::Text() const
{
    return FromQ(edit_->text());
}
void TLabeledEdit::SetText(const std::string& text)
{
    edit_->setText(ToQ(text));
}
std::string TLabeledEdit::LabelCaption() const
{
    return label_->Caption();
}
void TLabeledEdit::SetLabelCaption(const std::string& caption)
{
    label_->SetCaption(caption);
}
void TLabeledEdit::SetPasswordMode(bool on)
{
    edit_->setEchoMode(on ? QLineEdit::Password : QLineEdit::Normal);
}

// ---- TCheckBox -------------------------------------------------------------------------------

TCheckBox::TCheckBox(QWidget* parent) : QCheckBox(parent)
{
    QObject::connect(this, &QCheckBox::toggled, this, [this] {
        if (OnClick)
            Guarded([this] { OnClick(); });
    });
}

void TCheckBox::SetCaption(const std::string& caption)
{
    setText(ToQ(caption));
}

// ---- TListBox --------------------------------------------------------------------------------

// The lines of a list and their check marks. The view sees the first 'shown' of them; the rest
// wait for the list's next batch.
class TListLines : public QAbstractListModel {
public:
    struct Line {
        std::string held;
        QString text;
        bool checked = false;
    };

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : shown; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= shown)
            return {};
        const Line& line = lines[size_t(index.row())];
        if (role == Qt::DisplayRole)
            return line.text;
        if (role == Qt::CheckStateRole && checkable)
            return line.checked ? Qt::Checked : Qt::Unchecked;
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        Qt::ItemFlags f = QAbstractListModel::flags(index);
        if (checkable && index.isValid())
            f |= Qt::ItemIsUserCheckable;
        return f;
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (role != Qt::CheckStateRole || !checkable || !index.isValid() || index.row() >= shown)
            return false;
        SetChecked(index.row(), value.toInt() == Qt::Checked);
        return true;
    }

    void SetChecked(int row, bool on)
    {
        Line& line = lines[size_t(row)];
        if (line.checked == on)
            return;
        line.checked = on;
        if (row < shown) {
            const QModelIndex i = index(row);
            emit dataChanged(i, i, {Qt::CheckStateRole});
        }
        if (onCheck)
            Guarded([this] { onCheck(); });
    }

    // The view learns of the lines that wait.
    void ShowAll()
    {
        const int count = int(lines.size());
        if (shown == count)
            return;
        beginInsertRows({}, shown, count - 1);
        shown = count;
        endInsertRows();
    }

    // A line at the end; the view learns of it with ShowAll.
    void Append(Line line)
    {
        lines.push_back(std::move(line));
        widest.Inserted(int(lines.size()) - 1, lines.back().text);
    }

    void Insert(int at, Line line)
    {
        ShowAll();
        beginInsertRows({}, at, at);
        lines.insert(lines.begin() + at, std::move(line));
        shown = int(lines.size());
        widest.Inserted(at, lines[size_t(at)].text);
        endInsertRows();
    }

    void Remove(int at)
    {
        ShowAll();
        beginRemoveRows({}, at, at);
        lines.erase(lines.begin() + at);
        shown = int(lines.size());
        widest.Removed(at, shown, Text());
        endRemoveRows();
    }

    void Clear()
    {
        beginResetModel();
        lines.clear();
        shown = 0;
        widest.Clear();
        endResetModel();
    }

    void SetFont(const QFont& font) { widest.SetFont(font, int(lines.size()), Text()); }
    // The line that sets how wide every line is laid out.
    TWidestLine::TWidest Widest() { return widest.Widest(int(lines.size()), Text()); }

    std::vector<Line> lines;
    int shown = 0;
    bool checkable = false;
    std::function<void()> onCheck;

private:
    TWidestLine::TLineText Text() const
    {
        return [this](int row) -> const QString& { return lines[size_t(row)].text; };
    }

    TWidestLine widest{QFont()};
};

namespace {
// Every line is laid out as one size, that of the widest line (so the list scrolls across to the
// end of it), measured as the style draws it.
class TLineDelegate : public QStyledItemDelegate {
public:
    TLineDelegate(TListLines* lines, QObject* parent) : QStyledItemDelegate(parent), lines_(lines) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const TWidestLine::TWidest widest = lines_->Widest();
        if (widest.row < 0)
            return QStyledItemDelegate::sizeHint(option, index);
        // The asked line's options (a check box, the font) with the widest line's text.
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        opt.text = lines_->lines[size_t(widest.row)].text;
        opt.features |= QStyleOptionViewItem::HasDisplay;
        const QWidget* widget = option.widget;
        const QStyle* style = widget ? widget->style() : QApplication::style();
        QSize size = style->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), widget);
        // Room up to the bound when the widest could not be told exactly.
        size.rwidth() += qCeil(widest.width - widest.rowWidth);
        return size;
    }

private:
    TListLines* lines_;
};
} // namespace

namespace {
// A batch lasts at least this long, and this many times as long as the view's last layout of the
// whole list: the layouts never take more than a small share of the time lines arrive in.
constexpr int kMinBatchMs = 10;
constexpr int kMaxBatchMs = 1000;
constexpr int kBatchPerLayout = 8;
} // namespace

TListBox::TListBox(QWidget* parent) : QListView(parent), lines_(new TListLines), batch_(new QTimer(this))
{
    lines_->setParent(this);
    lines_->SetFont(font());
    setModel(lines_);
    setItemDelegate(new TLineDelegate(lines_, this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Every line is one line of text in the list's font.
    setUniformItemSizes(true);
    batch_->setSingleShot(true);
    batchMs_ = kMinBatchMs;
    QObject::connect(batch_, &QTimer::timeout, this, [this] { ShowPending(); });
    sinceBatch_.start();
}

TListBox::~TListBox() = default;

void TListBox::changeEvent(QEvent* event)
{
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        lines_->SetFont(font());
}

void TListBox::doItemsLayout()
{
    QElapsedTimer t;
    t.start();
    QListView::doItemsLayout();
    const qint64 ms = t.elapsed();
    batchMs_ = int(std::clamp<qint64>(kBatchPerLayout * ms, kMinBatchMs, kMaxBatchMs));
}

int TListBox::Count() const
{
    return int(lines_->lines.size());
}

std::string TListBox::Item(int index) const
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
    return lines_->lines[size_t(index)].held;
}

int TListBox::Add(const std::string& line)
{
    TListLines::Line l;
    l.held = keepShown_ ? CutText(line) : line;
    l.text = ShownText(l.held);
    if (sorted_) {
        // After the last line that does not sort above the new one.
        int lo = 0, hi = Count();
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (kv::AnsiCompareText(Item(mid), line) <= 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < Count()) {
            ShowPending();
            lines_->Insert(lo, std::move(l));
            return lo;
        }
    }
    lines_->Append(std::move(l));
    // The first line after a quiet spell reaches the view at once; the ones after it, with the
    // batch.
    if (!batch_->isActive()) {
        const qint64 since = sinceBatch_.elapsed();
        if (since >= batchMs_)
            ShowPending();
        else
            batch_->start(int(batchMs_ - since));
    }
    return Count() - 1;
}

void TListBox::ShowPending()
{
    batch_->stop();
    lines_->ShowAll();
    sinceBatch_.restart();
    if (selectPending_) {
        selectPending_ = false;
        SelectInView(pendingIndex_);
    }
}

void TListBox::SelectInView(int index)
{
    if (index < 0 || index >= lines_->shown) {
        setCurrentIndex(QModelIndex());
        clearSelection();
        return;
    }
    // The current line is selected and, as it changes, brought into view.
    setCurrentIndex(lines_->index(index));
}

void TListBox::Delete(int index)
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
    ShowPending();
    lines_->Remove(index);
    // As on Windows, no line is selected after a deletion.
    SelectInView(-1);
}

void TListBox::Clear()
{
    batch_->stop();
    selectPending_ = false;
    lines_->Clear();
}

int TListBox::ItemIndex() const
{
    if (selectPending_)
        return pendingIndex_;
    return currentIndex().isValid() ? currentIndex().row() : -1;
}

void TListBox::SetItemIndex(int index)
{
    if (index < 0 || index >= Count())
        index = -1;
    if (lines_->shown < Count()) {
        selectPending_ = true;
        pendingIndex_ = index;
        return;
    }
    selectPending_ = false;
    SelectInView(index);
}

void TListBox::SetSorted(bool on)
{
    if (on == sorted_)
        return;
    sorted_ = on;
    if (on) {
        const TStringList lines = Lines();
        SetLines(lines);
    }
}

TStringList TListBox::Lines() const
{
    TStringList l;
    for (const TListLines::Line& line : lines_->lines)
        l.Add(line.held);
    return l;
}

void TListBox::SetLines(const TStringList& lines)
{
    Clear();
    for (int i = 0; i < lines.Count(); ++i)
        Add(lines[i]);
}

std::string TListBox::Hint() const
{
    return PlainHint(this);
}
void TListBox::SetHint(const std::string& hint)
{
    SetPlainHint(this, hint);
}

// ---- TCheckListBox ---------------------------------------------------------------------------

TCheckListBox::TCheckListBox(QWidget* parent) : TListBox(parent)
{
    lines_->checkable = true;
    lines_->onCheck = [this] {
        if (OnClickCheck)
            OnClickCheck();
    };
}

bool TCheckListBox::Checked(int index) const
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
    return lines_->lines[size_t(index)].checked;
}

void TCheckListBox::SetChecked(int index, bool on)
{
    if (index < 0 || index >= Count())
        kv::RaiseListIndexError(index);
    lines_->SetChecked(index, on);
}

// ---- TProgressBar ----------------------------------------------------------------------------

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
}

// ---- TStatusBar ------------------------------------------------------------------------------

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent)
{
    setSizeGripEnabled(false);
}

int TStatusBar::AddPanel(int width, const std::string& text)
{
    // The panel before this one keeps its width; the new last one takes what is left.
    if (!panels_.empty())
        panels_.back()->setFixedWidth(widths_.back());
    auto* l = new TLabel(this);
    l->SetCaption(text);
    l->setFrameShape(QFrame::Panel);
    l->setFrameShadow(QFrame::Sunken);
    l->setMinimumWidth(width);
    addWidget(l, 1);
    panels_.push_back(l);
    widths_.push_back(width);
    return int(panels_.size()) - 1;
}

void TStatusBar::SetFittedHeight(int height)
{
    setFixedHeight(height);
    if (QLayout* l = layout()) {
        l->invalidate();
        l->activate();
    }
    int extra = 0;
    for (const TLabel* p : panels_)
        extra = std::max(extra, TextFitHeight(p) - p->height());
    if (extra > 0)
        setFixedHeight(height + extra);
}

std::string TStatusBar::PanelText(int index) const
{
    return panels_.at(size_t(index))->Caption();
}

void TStatusBar::SetPanelText(int index, const std::string& text)
{
    panels_.at(size_t(index))->SetCaption(text);
}

QRect TStatusBar::PanelRect(int index) const
{
    const QLabel* l = panels_.at(size_t(index));
    // Before the first layout pass the label has no place yet; it then starts at the bar's edge.
    if (l->geometry().width() <= 1 || !testAttribute(Qt::WA_WState_Visible))
        return QRect(0, 0, widths_.at(size_t(index)), height());
    return l->geometry();
}

// ---- TImageList ------------------------------------------------------------------------------

QPixmap DrawPicture(int size, const std::function<void(QPainter&)>& draw)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    draw(p);
    return pm;
}

int TImageList::Add(const QIcon& icon)
{
    icons_.push_back(icon);
    return int(icons_.size()) - 1;
}

QIcon TImageList::Icon(int index) const
{
    if (index < 0 || index >= int(icons_.size()))
        return {};
    return icons_[size_t(index)];
}

// ---- Menus -----------------------------------------------------------------------------------

TMenuItem::TMenuItem(const std::string& caption, QObject* parent) : QAction(ToQ(caption), parent)
{
    QObject::connect(this, &QAction::triggered, this, [this] {
        if (OnClick)
            Guarded([this] { OnClick(); });
    });
}

std::string TMenuItem::Caption() const
{
    return FromQ(text());
}
std::string TMenuItem::Hint() const
{
    return FromQ(statusTip());
}

void TMenuItem::SetHint(const std::string& hint)
{
    // The status tip is drawn as text; the tool tip needs the escaped form.
    setStatusTip(ToQ(hint));
    setToolTip(PlainToolTip(hint));
}

TMenuItem* AddMenuItem(QMenu* menu, const std::string& caption, QObject* owner)
{
    if (caption == "-") {
        menu->addSeparator();
        return nullptr;
    }
    auto* item = new TMenuItem(caption, owner);
    menu->addAction(item);
    return item;
}

QMenu* AddSubMenu(QMenuBar* bar, const std::string& caption)
{
    return bar->addMenu(ToQ(caption));
}

void TPopupMenu::AttachTo(QWidget* control)
{
    control->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(control, &QWidget::customContextMenuRequested, this,
                     [this, control](const QPoint& pos) { popup(control->mapToGlobal(pos)); });
}

// ---- Tool bar --------------------------------------------------------------------------------

TToolButton::TToolButton(QWidget* parent, const TImageList& images, int imageIndex, const std::string& caption,
                         const std::string& hint)
    : QToolButton(parent)
{
    setText(ToQ(caption));
    SetPlainHint(this, hint);
    setIcon(images.Icon(imageIndex));
    setIconSize(QSize(images.Width(), images.Height()));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setCursor(Qt::PointingHandCursor);
    setAutoRaise(true);
    QObject::connect(this, &QToolButton::clicked, this, [this] {
        if (item_)
            item_->Click();
        else if (OnClick)
            Guarded([this] { OnClick(); });
    });
}

std::string TToolButton::Hint() const
{
    return PlainHint(this);
}

TToolBar::TToolBar(QWidget* parent) : QToolBar(parent)
{
    setMovable(false);
    setFloatable(false);
    setContextMenuPolicy(Qt::PreventContextMenu);
}

void TToolBar::AddSeparator(int width)
{
    auto* gap = new QWidget(this);
    gap->setFixedWidth(width);
    addWidget(gap);
}

TToolButton* TToolBar::AddButton(const TImageList& images, int imageIndex, const std::string& caption,
                                 const std::string& hint, int width, int height)
{
    auto* b = new TToolButton(this, images, imageIndex, caption, hint);
    b->setFixedSize(width, height);
    addWidget(b);
    return b;
}

// ---- TBitBtn ---------------------------------------------------------------------------------

TBitBtn::TBitBtn(QWidget* parent) : QPushButton(parent)
{
    QObject::connect(this, &QPushButton::clicked, this, [this] {
        if (OnClick)
            Guarded([this] { OnClick(); });
    });
}

void TBitBtn::SetCaption(const std::string& caption)
{
    setText(ToQ(caption));
}

void TBitBtn::SetGlyph(const TImageList& images, int imageIndex)
{
    setIcon(images.Icon(imageIndex));
    setIconSize(QSize(images.Width() / 2, images.Height() / 2));
}

// ---- TGroupBox -------------------------------------------------------------------------------

TGroupBox::TGroupBox(const std::string& caption, QWidget* parent) : QGroupBox(ToQ(caption), parent)
{
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(4, 2, 4, 4);
}

void TGroupBox::SetClient(QWidget* control)
{
    layout()->addWidget(control);
}

} // namespace kv::ui
