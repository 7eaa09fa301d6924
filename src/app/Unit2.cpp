#include "Unit2.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "KvClasses.h"
#include "KvDialogs.h"
#include "KvIniFile.h"
#include "KvSecretStore.h"
#include "KvSysUtils.h"
#include "KvUiText.h"
#include "SpecUtils.h"
#include "Unit1.h"

using kv::ui::Ansi;

TForm2* Form2 = nullptr;

const char* const TForm2::InitialSmtpServer = "smtp.mail.ru";
const char* const TForm2::ResetSmtpServer = "smtp.yandex.ru";

namespace {

constexpr const char* kSection = "OPTIONS";
constexpr const char* kSettingsFile = "korvata.ini";

// A labelled edit stands at the place of its edit box; its label goes above it.
kv::ui::TLabeledEdit* NewLabeledEdit(QWidget* parent, const std::string& caption, int left, int top, int width)
{
    auto* e = new kv::ui::TLabeledEdit(parent);
    e->SetLabelCaption(caption);
    e->setGeometry(left, top - 18, width, 18 + 21);
    return e;
}

kv::ui::TGroupBox* NewGroupBox(QWidget* parent, const std::string& caption, int left, int top, int width, int height)
{
    auto* g = new kv::ui::TGroupBox(caption, parent);
    g->setGeometry(left, top, width, height);
    return g;
}

kv::ui::TBitBtn* NewButton(QWidget* parent, const std::string& caption, int left, int top)
{
    auto* b = new kv::ui::TBitBtn(parent);
    b->SetCaption(caption);
    b->setGeometry(left, top, 121, 41);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "T" and the entry's index.
std::string EntryKey(int index)
{
    std::string key = std::to_string(index);
    key.insert(key.begin(), 'T');
    return key;
}

// One of the style's standard pictures, looked up when it is first drawn. The first lookup reads
// the system's icon theme, which at start-up, with this window not shown, would cost more than
// reading the whole settings file; the button knows it has a picture, and its size, before that.
class TStandardIconEngine : public QIconEngine {
public:
    TStandardIconEngine(const QStyle* style, QStyle::StandardPixmap picture) : style_(style), picture_(picture) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        Icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().availableSizes(mode, state);
    }
    bool isNull() override { return false; }
    QIconEngine* clone() const override { return new TStandardIconEngine(*this); }

private:
    const QIcon& Icon()
    {
        if (icon_.isNull())
            icon_ = style_->standardIcon(picture_);
        return icon_;
    }
    const QStyle* style_;
    QStyle::StandardPixmap picture_;
    QIcon icon_;
};

// Password boxes show a "*" for each character, whatever the platform's own mask sign is.
class TStarMaskStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

void ProcessMessages()
{
    kv::ui::Application()->ProcessMessages();
}

// ---- Decorative pictures, drawn on a 32-unit grid like the main window's tool bar pictures ----

void DrawPerson(QPainter& p, QPointF at, double scale, const QColor& fill)
{
    p.save();
    p.translate(at);
    p.scale(scale, scale);
    p.setPen(QPen(fill.darker(170), 1.5));
    p.setBrush(fill);
    QPainterPath body;
    body.moveTo(3, 30);
    body.cubicTo(3, 20, 8, 17, 16, 17);
    body.cubicTo(24, 17, 29, 20, 29, 30);
    body.closeSubpath();
    p.drawPath(body);
    p.setBrush(QColor(0xf4, 0xc8, 0x9a));
    p.setPen(QPen(QColor(0x9a, 0x6a, 0x40), 1.5));
    p.drawEllipse(QRectF(9, 2, 14, 14));
    p.restore();
}

void DrawSender(QPainter& p)
{
    DrawPerson(p, QPointF(0, 0), 1.0, QColor(0x30, 0x60, 0xc0));
}

void DrawServer(QPainter& p)
{
    p.setPen(QPen(QColor(0x30, 0x34, 0x40), 1.5));
    p.setBrush(QColor(0x90, 0x98, 0xa8));
    p.drawRoundedRect(QRectF(7, 2, 18, 28), 2, 2);
    p.setBrush(QColor(0x50, 0x58, 0x68));
    for (int i = 0; i < 3; ++i)
        p.drawRect(QRectF(10, 6 + 6 * i, 12, 3));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x30, 0xd0, 0x40));
    p.drawEllipse(QRectF(18.5, 24, 4, 4));
}

void DrawPadlock(QPainter& p)
{
    p.setPen(QPen(QColor(0x60, 0x60, 0x68), 3));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(9, 3, 14, 18), 0, 180 * 16);
    p.drawLine(QPointF(9, 12), QPointF(9, 15));
    p.drawLine(QPointF(23, 12), QPointF(23, 15));
    p.setPen(QPen(QColor(0x8a, 0x5a, 0x00), 1.5));
    p.setBrush(QColor(0xf0, 0xc0, 0x40));
    p.drawRoundedRect(QRectF(5, 14, 22, 16), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x50, 0x38, 0x00));
    p.drawEllipse(QRectF(14, 18, 4, 4));
    p.drawRect(QRectF(15, 21, 2, 5));
}

void DrawRecipients(QPainter& p)
{
    DrawPerson(p, QPointF(12, 0), 0.62, QColor(0x20, 0x90, 0x30));
    DrawPerson(p, QPointF(0, 4), 0.62, QColor(0xc0, 0x70, 0x20));
    DrawPerson(p, QPointF(5, 11), 0.66, QColor(0x30, 0x60, 0xc0));
}

void DrawSubject(QPainter& p)
{
    // A pencil writing a line.
    p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.5));
    p.drawLine(QPointF(3, 29), QPointF(29, 29));
    p.translate(16, 15);
    p.rotate(45);
    p.setPen(QPen(QColor(0x8a, 0x5a, 0x00), 1.5));
    p.setBrush(QColor(0xf0, 0xc0, 0x40));
    p.drawRect(QRectF(-3.5, -13, 7, 19));
    p.setBrush(QColor(0xe0, 0x80, 0x90));
    p.drawRect(QRectF(-3.5, -16, 7, 3));
    p.setBrush(QColor(0xfa, 0xe0, 0xb0));
    QPolygonF tip;
    tip << QPointF(-3.5, 6) << QPointF(3.5, 6) << QPointF(0, 13);
    p.drawPolygon(tip);
}

void DrawHtmlPage(QPainter& p)
{
    p.setPen(QPen(QColor(0x50, 0x50, 0x50), 1.5));
    p.setBrush(Qt::white);
    QPolygonF page;
    page << QPointF(5, 2) << QPointF(21, 2) << QPointF(27, 8) << QPointF(27, 30) << QPointF(5, 30);
    p.drawPolygon(page);
    p.drawPolyline(QPolygonF() << QPointF(21, 2) << QPointF(21, 8) << QPointF(27, 8));
    p.setPen(QPen(QColor(0x20, 0x60, 0xd0), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF() << QPointF(12, 14) << QPointF(8, 18) << QPointF(12, 22));
    p.drawPolyline(QPolygonF() << QPointF(20, 14) << QPointF(24, 18) << QPointF(20, 22));
    p.setPen(QPen(QColor(0xd0, 0x40, 0x20), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(17.5, 13), QPointF(14.5, 23));
}

kv::ui::TLabel* NewPicture(QWidget* parent)
{
    auto* l = new kv::ui::TLabel(parent);
    // Decoration only: clicks go to the control beneath.
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

void ShowPicture(QLabel* l, int size, const std::function<void(QPainter&)>& draw, QPoint topLeft)
{
    l->setPixmap(kv::ui::DrawPicture(size, draw));
    l->setGeometry(QRect(topLeft, QSize(size, size)));
    l->raise();
}

// Where a group's caption text starts and the height of its line, in the group's parent.
QRect CaptionRect(const QGroupBox* g)
{
    QStyleOptionGroupBox opt;
    opt.initFrom(g);
    opt.text = g->title();
    opt.textAlignment = g->alignment();
    opt.lineWidth = 1;
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect r = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
    return r.translated(g->pos());
}

} // namespace

TForm2::TForm2()
{
    if (!Form2)
        Form2 = this;
    SetCaption(Ansi(u8"Настройки"));
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    BuildLayout();
    // No menu bar: the whole window is client area.
    SetClientSize(664, 487, true);
    FitToFont();
    PlacePictures();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
    CheckBox1Click();

    OnCreate = [this] { FormCreate(); };
    OnShow = [this] { FormShow(); };
    OnDestroy = [this] { FormDestroy(); };
}

TForm2::~TForm2()
{
    if (Form2 == this)
        Form2 = nullptr;
}

void TForm2::BuildLayout()
{
    QWidget* c = Client();

    GroupBox1 = NewGroupBox(c, Ansi(u8"         Автор письма  "), 8, 8, 321, 129);
    LabeledEdit1 = NewLabeledEdit(GroupBox1, Ansi(u8"Почтовый адрес:"), 8, 48, 305);
    LabeledEdit2 = NewLabeledEdit(GroupBox1, Ansi(u8"Имя (не обязательно):"), 8, 96, 305);

    // The first letter of "cервер" is a Latin c: the caption is the program's own text, kept
    // byte for byte.
    GroupBox2 = NewGroupBox(c, Ansi(u8"         SMTP cервер  "), 336, 8, 321, 81);
    LabeledEdit3 = NewLabeledEdit(GroupBox2, Ansi(u8"Адрес:"), 8, 48, 129);
    LabeledEdit3->SetText(InitialSmtpServer);
    LabeledEdit7 = NewLabeledEdit(GroupBox2, Ansi(u8"Порт:"), 144, 48, 33);
    LabeledEdit7->SetText("25");
    LabeledEdit8 = NewLabeledEdit(GroupBox2, Ansi(u8"Время ожидания ответа:"), 184, 48, 129);
    LabeledEdit8->SetText("6000");
    // The widest values the boxes are made for: any port, a minute's time-out, either default server.
    kv::ui::SetFitText(LabeledEdit7->Edit(), "65535");
    kv::ui::SetFitText(LabeledEdit8->Edit(), "600000");
    kv::ui::SetFitText(LabeledEdit3->Edit(), ResetSmtpServer);

    LabeledEdit6 = NewLabeledEdit(c, Ansi(u8"            Тема письма (не обязательно):"), 8, 167, 321);

    CheckBox2 = new kv::ui::TCheckBox(c);
    CheckBox2->SetCaption(Ansi(u8"Отправить сообщение в формате HTML"));
    CheckBox2->setGeometry(48, 200, 249, 17);

    GroupBox6 = NewGroupBox(c, Ansi(u8"    "), 336, 96, 321, 129);
    CheckBox1 = new kv::ui::TCheckBox(GroupBox6);
    CheckBox1->SetCaption(Ansi(u8"Авторизация"));
    CheckBox1->setGeometry(32, 0, 89, 17);
    LabeledEdit4 = NewLabeledEdit(GroupBox6, Ansi(u8"Логин:"), 8, 48, 305);
    LabeledEdit5 = NewLabeledEdit(GroupBox6, Ansi(u8"Пароль:"), 8, 96, 145);
    LabeledEdit5->SetPasswordMode(true);
    LabeledEdit10 = NewLabeledEdit(GroupBox6, Ansi(u8"Повторите пароль:"), 168, 96, 145);
    LabeledEdit10->SetPasswordMode(true);
    auto* mask = new TStarMaskStyle();
    mask->setParent(this);
    LabeledEdit5->Edit()->setStyle(mask);
    LabeledEdit10->Edit()->setStyle(mask);

    GroupBox4 = NewGroupBox(c, Ansi(u8"            Получатели письма  "), 8, 232, 649, 201);
    Label1 = new kv::ui::TLabel(GroupBox4);
    Label1->setGeometry(400, 24, 113, 13);
    kv::ui::SetFitText(Label1, Ansi(u8"Всего пунктов: 9999"));
    CheckListBox1 = new kv::ui::TCheckListBox(GroupBox4);
    CheckListBox1->setGeometry(8, 40, 505, 105);
    BitBtn3 = NewButton(GroupBox4, Ansi(u8"Открыть"), 520, 40);
    BitBtn4 = NewButton(GroupBox4, Ansi(u8"Сохранить"), 520, 88);
    BitBtn5 = NewButton(GroupBox4, Ansi(u8"Добавить"), 8, 152);
    BitBtn6 = NewButton(GroupBox4, Ansi(u8"Удалить"), 136, 152);
    BitBtn8 = NewButton(GroupBox4, Ansi(u8"Отметить все"), 264, 152);
    BitBtn9 = NewButton(GroupBox4, Ansi(u8"Снять метки"), 392, 152);
    BitBtn7 = NewButton(GroupBox4, Ansi(u8"Очистить"), 520, 152);
    auto* bevel = new QFrame(GroupBox4);
    bevel->setFrameStyle(QFrame::HLine | QFrame::Raised);
    bevel->setGeometry(520, 136, 121, 9);

    BitBtn15 = NewButton(c, Ansi(u8"Сбросить"), 400, 440);
    BitBtn1 = NewButton(c, Ansi(u8"Применить"), 528, 440);

    // The glyphs of the buttons that do not borrow the main window's pictures.
    const auto picture = [s = style()](QStyle::StandardPixmap p) { return QIcon(new TStandardIconEngine(s, p)); };
    BitBtn7->setIcon(picture(QStyle::SP_DialogDiscardButton));
    BitBtn8->setIcon(picture(QStyle::SP_DialogYesButton));
    BitBtn9->setIcon(picture(QStyle::SP_DialogNoButton));
    BitBtn15->setIcon(picture(QStyle::SP_BrowserReload));
    BitBtn1->setIcon(picture(QStyle::SP_DialogApplyButton));

    CheckBox1->OnClick = [this] { CheckBox1Click(); };
    LabeledEdit1->OnChange = [this] { LabeledEdit1Change(); };
    BitBtn1->OnClick = [this] { BitBtn1Click(); };
    BitBtn3->OnClick = [this] { BitBtn3Click(); };
    BitBtn4->OnClick = [this] { BitBtn4Click(); };
    BitBtn5->OnClick = [this] { BitBtn5Click(); };
    BitBtn6->OnClick = [this] { BitBtn6Click(); };
    BitBtn7->OnClick = [this] { BitBtn7Click(); };
    BitBtn8->OnClick = [this] { BitBtn8Click(); };
    BitBtn9->OnClick = [this] { BitBtn9Click(); };
    BitBtn15->OnClick = [this] { BitBtn15Click(); };
    UpdateRecipientCount();
}

void TForm2::PlacePictures()
{
    QWidget* c = Client();
    Picture1 = NewPicture(c);
    Picture2 = NewPicture(c);
    Picture3 = NewPicture(c);
    Picture4 = NewPicture(c);
    Picture5 = NewPicture(c);
    Picture6 = NewPicture(c);
    // Each picture stands in the blanks that open its caption, centred on the caption's line; a
    // picture is never larger than the room its blanks leave.
    const QFontMetrics fm(font());
    const auto roomOf = [&fm](int blanks) { return fm.horizontalAdvance(QString(blanks, QLatin1Char(' '))); };
    const auto inCaption = [&](QLabel* picture, const kv::ui::TGroupBox* group, int size, int blanks,
                               void (*draw)(QPainter&)) {
        const QRect caption = CaptionRect(group);
        const int s = std::min(size, roomOf(blanks) - 2);
        ShowPicture(picture, s, draw, QPoint(caption.left() + 1, std::max(0, caption.center().y() - s / 2)));
    };
    inCaption(Picture1, GroupBox1, 24, 9, DrawSender);
    inCaption(Picture2, GroupBox2, 24, 9, DrawServer);
    // The authentication group's caption is its check box; the picture goes before it.
    {
        const QRect caption = CaptionRect(GroupBox6);
        const QRect box = CheckBox1->geometry().translated(GroupBox6->pos());
        const int s = std::min(24, box.left() - caption.left() - 2);
        ShowPicture(Picture3, s, DrawPadlock, QPoint(caption.left(), std::max(0, box.center().y() - s / 2)));
    }
    inCaption(Picture4, GroupBox4, 32, 12, DrawRecipients);
    // Beside the subject's label, between the group above and the edit box below.
    {
        const QRect label = LabeledEdit6->EditLabel()->geometry().translated(LabeledEdit6->pos());
        const QRect edit = LabeledEdit6->Edit()->geometry().translated(LabeledEdit6->pos());
        const int above = GroupBox1->geometry().bottom() + 2;
        const int s = std::min({32, roomOf(12) - 2, edit.top() - 1 - above});
        const int top = std::clamp(label.center().y() - s / 2, above, edit.top() - 1 - s);
        ShowPicture(Picture5, s, DrawSubject, QPoint(label.left() + 1, top));
    }
    // Before the HTML box, between the subject's edit box and the recipients group.
    {
        const QRect box = CheckBox2->geometry();
        const int below = LabeledEdit6->geometry().bottom() + 2;
        const int until = std::min(GroupBox4->geometry().top(), Picture4->geometry().top()) - 1;
        const int s = std::min({32, box.left() - LabeledEdit6->geometry().left() - 4, until - below});
        const int top = std::clamp(box.center().y() - s / 2, below, until - s);
        ShowPicture(Picture6, s, DrawHtmlPage, QPoint(box.left() - s - 4, top));
    }
}

std::string TForm2::SettingsFileName()
{
    std::string dir = kv::WindowsDirectory();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + kSettingsFile;
}

void TForm2::FormCreate()
{
    LoadSettings();
    if (Form1 && Form1->ImageList1) {
        BitBtn5->SetGlyph(*Form1->ImageList1, 2);
        BitBtn6->SetGlyph(*Form1->ImageList1, 3);
        BitBtn3->SetGlyph(*Form1->ImageList1, 0);
        BitBtn4->SetGlyph(*Form1->ImageList1, 1);
    }
}

void TForm2::FormShow()
{
    UpdateRecipientCount();
}

void TForm2::FormDestroy()
{
    SaveSettings();
}

void TForm2::CheckBox1Click()
{
    const bool on = CheckBox1->Checked();
    LabeledEdit4->setEnabled(on);
    LabeledEdit5->setEnabled(on);
    LabeledEdit10->setEnabled(on);
}

void TForm2::LabeledEdit1Change()
{
    const std::string address = LabeledEdit1->Text();
    LabeledEdit4->SetText(address);
    LabeledEdit3->SetText(kv::GuessSmtpServer(address));
}

void TForm2::UpdateRecipientCount()
{
    Label1->SetCaption(kv::Format(Ansi(u8"Всего пунктов: %d"), CheckListBox1->Count()));
}

void TForm2::LoadSettings()
{
    const std::string fileName = SettingsFileName();
    if (!FileExists(fileName))
        return;
    kv::TIniFile ini(fileName);
    kv::TKvSecretStore secrets(kv::WindowsDirectory());

    CheckBox1->SetChecked(ini.ReadInteger(kSection, "Auth", 0) != 0);
    CheckBox1Click();
    CheckBox2->SetChecked(ini.ReadInteger(kSection, "SaveAsHTML", 0) != 0);

    // The sender's address goes first: its change rule fills server and login, which the stored
    // values then overwrite.
    const std::pair<const char*, kv::ui::TLabeledEdit*> fields[] = {
        {"4", LabeledEdit1},  {"5", LabeledEdit2},  {"8", LabeledEdit3},  {"9", LabeledEdit7},   {"10", LabeledEdit8},
        {"11", LabeledEdit6}, {"16", LabeledEdit4}, {"17", LabeledEdit5}, {"18", LabeledEdit10},
    };
    for (const auto& [key, edit] : fields) {
        const std::string stored = ini.ReadString(kSection, key, "");
        // Passwords are protected; one in the older codec form is still read.
        if (kv::TKvSecretStore::IsProtected(stored))
            edit->SetText(secrets.Unprotect(stored));
        else
            edit->SetText(kv::DecodeSetting(stored));
        ProcessMessages();
    }

    CheckListBox1->Clear();
    // A damaged count cannot make more entries than the file has lines: a count of two thousand
    // million would otherwise hold the program at start.
    TStringList keys;
    ini.ReadSection(kSection, keys);
    const int count = std::min(ini.ReadInteger(kSection, "TCOUNT", 0), keys.Count());
    // A list of a million entries loads in seconds: the windows stay live, but not at the price
    // of a pass of window messages for every entry.
    kv::ui::TMessagePacer pacer;
    for (int k = 0; k < count; ++k) {
        CheckListBox1->Add(kv::DecodeSetting(ini.ReadString(kSection, EntryKey(k), "")));
        pacer.Step();
    }
    UpdateRecipientCount();
}

void TForm2::SaveSettings()
{
    kv::TIniFile ini(SettingsFileName());
    kv::TKvSecretStore secrets(kv::WindowsDirectory());
    // One replacement of the file: a failure leaves the previous settings whole.
    ini.BeginUpdate();
    ini.WriteString(kSection, "Auth", CheckBox1->Checked() ? "1" : "0");
    ini.WriteString(kSection, "SaveAsHTML", CheckBox2->Checked() ? "1" : "0");
    const std::pair<const char*, kv::ui::TLabeledEdit*> fields[] = {
        {"4", LabeledEdit1},  {"5", LabeledEdit2},  {"8", LabeledEdit3},  {"9", LabeledEdit7},
        {"10", LabeledEdit8}, {"11", LabeledEdit6}, {"16", LabeledEdit4},
    };
    for (const auto& [key, edit] : fields) {
        ini.WriteString(kSection, key, kv::EncodeSetting(edit->Text()));
        ProcessMessages();
    }
    for (const auto& [key, edit] : {std::pair{"17", LabeledEdit5}, std::pair{"18", LabeledEdit10}}) {
        const std::string password = edit->Text();
        std::string stored;
        if (!password.empty()) {
            try {
                stored = secrets.Protect(password);
            } catch (const EKvSecretStoreError&) {
                // Without a usable key the password is not kept at all rather than kept readable.
            }
        }
        ini.WriteString(kSection, key, stored);
        ProcessMessages();
    }
    const int count = CheckListBox1->Count();
    ini.WriteInteger(kSection, "TCOUNT", count);
    kv::ui::TMessagePacer pacer;
    for (int k = 0; k < count && k < CheckListBox1->Count(); ++k) {
        ini.WriteString(kSection, EntryKey(k), kv::EncodeSetting(CheckListBox1->Item(k)));
        pacer.Step();
    }
    // Entries of an earlier, longer list: a deleted address must not stay on disk. A key counts as
    // an entry key when the loader would read it as one ("T" and an index as EntryKey writes it).
    const auto isStaleEntryKey = [count](const std::string& key) {
        if (key.size() < 2 || (key[0] != 'T' && key[0] != 't') || (key[1] == '0' && key.size() > 2))
            return false;
        if (!std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        return key.size() > 11 || std::stoll(key.substr(1)) >= count;
    };
    TStringList keys;
    ini.ReadSection(kSection, keys);
    for (int i = 0; i < keys.Count(); ++i)
        if (isStaleEntryKey(keys[i]))
            ini.DeleteKey(kSection, keys[i]);
    ini.EndUpdate();
}

namespace {

kv::ui::TOpenDialog& OpenDialogOf(TForm2* form, std::unique_ptr<kv::ui::TOpenDialog>& own)
{
    if (Form1 && Form1->OpenDialog1)
        return *Form1->OpenDialog1;
    if (!own) {
        own = std::make_unique<kv::ui::TOpenDialog>(form);
        own->DefaultExt = "txt";
        own->PathMustExist = own->FileMustExist = true;
    }
    return *own;
}

kv::ui::TOpenDialog& SaveDialogOf(TForm2* form, std::unique_ptr<kv::ui::TOpenDialog>& own)
{
    if (Form1 && Form1->SaveDialog1)
        return *Form1->SaveDialog1;
    if (!own) {
        own = std::make_unique<kv::ui::TSaveDialog>(form);
        own->DefaultExt = "txt";
        own->Filter = Ansi(u8"Текстовые документы (*.txt)|*.txt|Все файлы (*.*)|*.*");
        own->OverwritePrompt = own->PathMustExist = true;
    }
    return *own;
}

} // namespace

void TForm2::BitBtn1Click()
{
    close();
}

void TForm2::BitBtn3Click()
{
    kv::ui::TOpenDialog& dialog = OpenDialogOf(this, ownOpenDialog_);
    dialog.Filter = Ansi(u8"Все файлы (*.*)|*.*");
    struct CountRefresh {
        TForm2* form;
        ~CountRefresh() { form->UpdateRecipientCount(); }
    } refresh{this};
    if (!dialog.Execute())
        return;
    TStringList lines;
    lines.LoadFromTextFile(dialog.FileName);
    CheckListBox1->SetLines(lines);
}

void TForm2::BitBtn4Click()
{
    kv::ui::TOpenDialog& dialog = SaveDialogOf(this, ownSaveDialog_);
    if (!dialog.Execute())
        return;
    CheckListBox1->Lines().SaveToTextFile(dialog.FileName);
}

void TForm2::BitBtn5Click()
{
    const std::string answer = kv::ui::InputBox(
        Ansi(u8" Введите правильный E-Mail"),
        Ansi(u8"Образец: ivanov@mail.ru[YourOrCompanyName] (имя/компанию указывать не обязательно)"), "");
    if (answer.empty() || answer.find('@') == std::string::npos)
        return;
    CheckListBox1->Add(answer);
    UpdateRecipientCount();
}

void TForm2::BitBtn6Click()
{
    const int index = CheckListBox1->ItemIndex();
    if (index < 0 || index >= CheckListBox1->Count())
        return;
    CheckListBox1->Delete(index);
    UpdateRecipientCount();
}

void TForm2::BitBtn7Click()
{
    CheckListBox1->Clear();
    UpdateRecipientCount();
}

// The count is taken afresh each time: a command run while messages are let through may have
// shortened the list. A pass of window messages repaints the list, so it comes at a steady pace
// rather than after every entry.
void TForm2::BitBtn8Click()
{
    kv::ui::TMessagePacer pacer;
    for (int i = 0; i < CheckListBox1->Count(); ++i) {
        CheckListBox1->SetChecked(i, true);
        pacer.Step();
    }
}

void TForm2::BitBtn9Click()
{
    kv::ui::TMessagePacer pacer;
    for (int i = 0; i < CheckListBox1->Count(); ++i) {
        CheckListBox1->SetChecked(i, false);
        pacer.Step();
    }
}

void TForm2::BitBtn15Click()
{
    // Emptying the sender's address empties login and server through its change rule.
    for (kv::ui::TLabeledEdit* edit : {LabeledEdit1, LabeledEdit2, LabeledEdit3, LabeledEdit7, LabeledEdit8,
                                       LabeledEdit6, LabeledEdit4, LabeledEdit5, LabeledEdit10}) {
        edit->SetText("");
        ProcessMessages();
    }
    LabeledEdit3->SetText(ResetSmtpServer);
    LabeledEdit7->SetText("25");
    LabeledEdit8->SetText("6000");
    BitBtn7Click();
    if (Form1) {
        Form1->N22Click();
        Form1->N23Click();
    }
    CheckBox1->SetChecked(false);
    CheckBox1Click();
    CheckBox2->SetChecked(false);
}
