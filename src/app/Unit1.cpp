#include "Unit1.h"

#include <QLocale>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <sys/stat.h>

#include "ExportArchive.h"
#include "KvClasses.h"
#include "KvSavedPage.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "KvUiText.h"
#include "KvWebPage.h"
#include "MhtArchive.h"
#include "Rtf2Html.h"
#include "ShownArchive.h"
#include "SpecUtils.h"
#include "Unit2.h"
#include "coders/KvCoderMIME.h"
#include "message/KvAttachmentFile.h"

using kv::ui::Ansi;

TForm1* Form1 = nullptr;

namespace {

std::string ExtractFileName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// From the last dot of the name on, the dot included; a name that is all extension (".rtf") is one.
std::string ExtractFileExt(const std::string& path)
{
    const std::string name = ExtractFileName(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Pages the browser shows as they are; every other letter file is read as text.
bool IsPageFile(const std::string& path)
{
    const std::string ext = kv::AnsiUpperCase(ExtractFileExt(path));
    return ext == ".HTM" || ext == ".HTML" || ext == ".MHT" || ext == ".MHTML";
}

bool IsWebArchive(const std::string& path)
{
    const std::string ext = kv::AnsiUpperCase(ExtractFileExt(path));
    return ext == ".MHT" || ext == ".MHTML";
}

// The parts of a web archive the letter is imported from: its pictures and stylesheets go with
// the letter. None for any other file. An archive that cannot be shown as it is (a page saved
// from the disk) comes with the form to show instead, and is that form's archive.
std::shared_ptr<const TMhtArchive> ArchiveOf(const std::string& path, std::string& shown)
{
    shown.clear();
    if (!IsWebArchive(path))
        return nullptr;
    auto archive = TMhtArchive::Read(path);
    shown = ShownArchive(*archive);
    return shown.empty() ? archive : TMhtArchive::FromBytes(shown);
}

// The letter file as the editor shows it: a page by its path, an archive that cannot be shown as
// it is in its shown form.
void ShowPage(kv::ui::TKvWebBrowser& browser, const std::string& path, const std::string& shownArchive)
{
    if (shownArchive.empty())
        browser.Navigate(path);
    else
        browser.ShowArchive(shownArchive);
}

// A letter written in another editor is UTF-8 as often as not; the program's own are cp1251. The
// editor reads either (TKvWebBrowser::ShowTextFile).
std::string ReadLetterText(const std::string& path)
{
    TMemoryStream file;
    file.LoadFromFile(path);
    return file.Data();
}

// ---- Pictures of the image list, drawn at start so the program carries no image files -------

void DrawOpen(QPainter& p)
{
    p.setPen(QPen(QColor(0x8a, 0x5a, 0x00), 1.5));
    p.setBrush(QColor(0xf0, 0xc0, 0x40));
    p.drawRect(QRectF(3, 8, 22, 18));
    p.setBrush(QColor(0xff, 0xdc, 0x70));
    QPolygonF front;
    front << QPointF(7, 14) << QPointF(30, 14) << QPointF(25, 26) << QPointF(3, 26);
    p.drawPolygon(front);
}

void DrawSave(QPainter& p)
{
    p.setPen(QPen(QColor(0x10, 0x20, 0x60), 1.5));
    p.setBrush(QColor(0x30, 0x50, 0xb0));
    p.drawRoundedRect(QRectF(4, 4, 24, 24), 2, 2);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(9, 5, 14, 9));
    p.setBrush(QColor(0xc0, 0xc0, 0xc0));
    p.drawRect(QRectF(9, 18, 14, 9));
}

void DrawPlusMinus(QPainter& p, bool plus)
{
    const QColor c = plus ? QColor(0x20, 0x90, 0x30) : QColor(0xc0, 0x20, 0x20);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(3, 3, 26, 26));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(8, 14, 16, 4));
    if (plus)
        p.drawRect(QRectF(14, 8, 4, 16));
}

void DrawSend(QPainter& p)
{
    p.setPen(QPen(QColor(0x60, 0x50, 0x30), 1.5));
    p.setBrush(QColor(0xfa, 0xf0, 0xd8));
    p.drawRect(QRectF(2, 8, 22, 16));
    QPolygonF flap;
    flap << QPointF(2, 8) << QPointF(13, 17) << QPointF(24, 8);
    p.drawPolyline(flap);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x20, 0x90, 0x30));
    QPolygonF arrow;
    arrow << QPointF(18, 16) << QPointF(24, 16) << QPointF(24, 11) << QPointF(31, 19) << QPointF(24, 27)
          << QPointF(24, 22) << QPointF(18, 22);
    p.drawPolygon(arrow);
}

void DrawStop(QPainter& p)
{
    p.setPen(QPen(Qt::white, 1.5));
    p.setBrush(QColor(0xd0, 0x20, 0x20));
    QPolygonF oct;
    for (int i = 0; i < 8; ++i) {
        const double a = (22.5 + 45.0 * i) * 3.14159265358979 / 180.0;
        oct << QPointF(16 + 14 * std::cos(a), 16 + 14 * std::sin(a));
    }
    p.drawPolygon(oct);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(9, 14, 14, 4));
}

void DrawSettings(QPainter& p)
{
    p.translate(16, 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x60, 0x68, 0x78));
    for (int i = 0; i < 8; ++i) {
        p.drawRect(QRectF(-3, -14, 6, 8));
        p.rotate(45);
    }
    p.drawEllipse(QRectF(-10, -10, 20, 20));
    p.setBrush(QColor(0xe8, 0xe8, 0xe8));
    p.drawEllipse(QRectF(-4, -4, 8, 8));
}

// The image list in its order: the menus and the tool bar name the pictures by index.
const std::function<void(QPainter&)> kPictures[] = {
    DrawOpen,                                     // 0
    DrawSave,                                     // 1
    [](QPainter& p) { DrawPlusMinus(p, true); },  // 2
    [](QPainter& p) { DrawPlusMinus(p, false); }, // 3
    DrawSend,                                     // 4
    DrawStop,                                     // 5
    DrawSettings,                                 // 6
};

} // namespace

TForm1::TForm1()
{
    Form1 = this;
    SetCaption("Korvata v" KORVATA_VERSION);
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    BuildImages();
    BuildMenus();
    BuildLayout();
    WebBrowser1->LoadPageFile = [this](const kv::ui::TKvPageRef& ref, kv::ui::TKvPageFile& file, std::string& reason) {
        return LetterFiles.Load(ref, file, reason);
    };
    WebBrowser1->AdmitLocalFile = [this](const kv::TLocalFileName& file) { return LetterFiles.Admits(file, false); };
    WebBrowser1->WriteWebArchive = WriteExportArchive;

    openDialog_ = std::make_unique<kv::ui::TOpenDialog>(this);
    OpenDialog1 = openDialog_.get();
    OpenDialog1->DefaultExt = "txt";
    OpenDialog1->Filter = Ansi(u8"Все файлы (*.*)|*.*");
    OpenDialog1->AllowMultiSelect = true;
    OpenDialog1->PathMustExist = true;
    OpenDialog1->FileMustExist = true;
    saveDialog_ = std::make_unique<kv::ui::TSaveDialog>(this);
    SaveDialog1 = saveDialog_.get();
    SaveDialog1->DefaultExt = "txt";
    SaveDialog1->Filter = Ansi(u8"Текстовые документы (*.txt)|*.txt|Все файлы (*.*)|*.*");
    SaveDialog1->OverwritePrompt = true;
    SaveDialog1->PathMustExist = true;
    // A file that must exist could never be a new report, letter or recipient list.
    SaveDialog1->FileMustExist = false;

    SetClientSize(672, 524, true);
    // The longest text status panel 1 shows is the recipient of a run.
    kv::ui::SetFitText(StatusBar1->Panel(1), Ansi(u8" Текущий адресат: ivan.petrov@example.com [Иван Петров]"));
    FitToFont();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
    CreateMailComponents();
    OnCreate = [this] { FormCreate(); };
    OnShow = [this] { FormShow(); };
    OnCloseQuery = [this](bool& canClose) { FormCloseQuery(canClose); };
}

TForm1::~TForm1()
{
    run_.reset();
    OpenDialog1 = nullptr;
    SaveDialog1 = nullptr;
    ImageList1 = nullptr;
    openDialog_.reset();
    saveDialog_.reset();
    imageList_.reset();
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::BuildImages()
{
    imageList_ = std::make_unique<kv::ui::TImageList>(32, 32);
    ImageList1 = imageList_.get();
    for (const auto& draw : kPictures)
        ImageList1->Add(QIcon(kv::ui::DrawPicture(32, draw)));
}

void TForm1::BuildMenus()
{
    using kv::ui::AddMenuItem;
    QMenuBar* bar = menuBar();
    N4 = kv::ui::AddSubMenu(bar, Ansi(u8"Сообщение"));
    N8 = AddMenuItem(N4, Ansi(u8"Загрузить"), this);
    N9 = AddMenuItem(N4, Ansi(u8"Сохранить"), this);
    AddMenuItem(N4, "-", this);
    N15 = AddMenuItem(N4, Ansi(u8"Остановить загрузку"), this);
    AddMenuItem(N4, "-", this);
    N17 = AddMenuItem(N4, Ansi(u8"Обновить"), this);
    AddMenuItem(N4, "-", this);
    N11 = AddMenuItem(N4, Ansi(u8"Импорт"), this);
    N12 = AddMenuItem(N4, Ansi(u8"Эспорт"), this);
    AddMenuItem(N4, "-", this);
    N22 = AddMenuItem(N4, Ansi(u8"Очистить"), this);

    N5 = kv::ui::AddSubMenu(bar, Ansi(u8"Файлы"));
    N19 = AddMenuItem(N5, Ansi(u8"Добавить"), this);
    N20 = AddMenuItem(N5, Ansi(u8"Удалить"), this);
    AddMenuItem(N5, "-", this);
    N23 = AddMenuItem(N5, Ansi(u8"Очистить"), this);

    N7 = kv::ui::AddSubMenu(bar, Ansi(u8"Сервис"));
    N25 = AddMenuItem(N7, Ansi(u8"Настройки"), this);
    N25->SetHint(Ansi(u8"Настройки"));

    N27 = kv::ui::AddSubMenu(bar, Ansi(u8"Отсылка"));
    N28 = AddMenuItem(N27, Ansi(u8"Пуск"), this);
    N28->SetHint(Ansi(u8"Отсылка письма"));
    N29 = AddMenuItem(N27, Ansi(u8"Стоп"), this);
    N29->SetHint(Ansi(u8"Остановка рассылки"));

    N26 = kv::ui::AddSubMenu(bar, Ansi(u8"Справка"));
    N6 = AddMenuItem(N26, Ansi(u8"О программе"), this);

    N8->OnClick = [this] { N8Click(); };
    N9->OnClick = [this] { N9Click(); };
    N15->OnClick = [this] { N15Click(); };
    N17->OnClick = [this] { N17Click(); };
    N11->OnClick = [this] { N11Click(); };
    N12->OnClick = [this] { N12Click(); };
    N22->OnClick = [this] { N22Click(); };
    N19->OnClick = [this] { N19Click(); };
    N20->OnClick = [this] { N20Click(); };
    N23->OnClick = [this] { N23Click(); };
    N6->OnClick = [this] { N6Click(); };
    N25->OnClick = [this] { N25Click(); };
    N28->OnClick = [this] { N28Click(); };
    N29->OnClick = [this] { N29Click(); };

    PopupMenu1 = new kv::ui::TPopupMenu(this);
    N1 = PopupMenu1->Add(Ansi(u8"Сохранить"));
    PopupMenu1->Add("-");
    N3 = PopupMenu1->Add(Ansi(u8"Очистить"));
    N1->OnClick = [this] { N1Click(); };
    N3->OnClick = [this] { N3Click(); };

    PopupMenu2 = new kv::ui::TPopupMenu(this);
    N13 = PopupMenu2->Add(Ansi(u8"Добавить"));
    N24 = PopupMenu2->Add(Ansi(u8"Удалить"));
    PopupMenu2->Add("-");
    N31 = PopupMenu2->Add(Ansi(u8"Очистить"));
    N13->OnClick = [this] { N13Click(); };
    N24->OnClick = [this] { N24Click(); };
    N31->OnClick = [this] { N31Click(); };
}

void TForm1::BuildLayout()
{
    ToolBar1 = new kv::ui::TToolBar(this);
    ToolBar1->setFixedHeight(42);
    ToolBar1->setIconSize(QSize(32, 32));
    addToolBar(Qt::TopToolBarArea, ToolBar1);
    ToolBar1->AddSeparator(8);
    ToolButton1 = ToolBar1->AddButton(*ImageList1, 6, Ansi(u8"Настройки"), Ansi(u8"Настройки"), 39, 38);
    ToolButton1->SetMenuItem(N25);
    ToolBar1->addSeparator();
    ToolButton4 = ToolBar1->AddButton(*ImageList1, 4, Ansi(u8"Пуск"), Ansi(u8"Отсылка письма"), 39, 38);
    ToolButton4->SetMenuItem(N28);
    ToolBar1->addSeparator();
    ToolButton5 = ToolBar1->AddButton(*ImageList1, 5, Ansi(u8"Стоп"), Ansi(u8"Остановка рассылки"), 39, 38);
    ToolButton5->SetMenuItem(N29);
    ToolBar1->addSeparator();

    auto* lay = new QVBoxLayout(Client());
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);

    GroupBox3 = new kv::ui::TGroupBox(Ansi(u8"Текст сообщения"), Client());
    GroupBox3->setMinimumHeight(100);
    WebBrowser1 = new kv::ui::TKvWebBrowser(GroupBox3);
    GroupBox3->SetClient(WebBrowser1);
    WebBrowser1->OnProgressChange = [this](int p, int max) { WebBrowser1ProgressChange(p, max); };
    lay->addWidget(GroupBox3, 1);

    GroupBox7 = new kv::ui::TGroupBox(Ansi(u8"Присоединяемые файлы"), Client());
    GroupBox7->setFixedHeight(72);
    ListBox1 = new kv::ui::TListBox(GroupBox7);
    ListBox1->SetSorted(true);
    GroupBox7->SetClient(ListBox1);
    PopupMenu2->AttachTo(ListBox1);
    lay->addWidget(GroupBox7);

    GroupBox5 = new kv::ui::TGroupBox(Ansi(u8"Отчет"), Client());
    GroupBox5->setFixedHeight(97);
    ListBox2 = new kv::ui::TListBox(GroupBox5);
    ListBox2->SetKeepsShownText(true);
    QPalette pal = ListBox2->palette();
    pal.setColor(QPalette::Base, Qt::black);
    pal.setColor(QPalette::Text, QColor(0x00, 0xff, 0x00));
    ListBox2->setPalette(pal);
    ListBox2->setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    GroupBox5->SetClient(ListBox2);
    PopupMenu1->AttachTo(ListBox2);
    lay->addWidget(GroupBox5);

    StatusBar1 = new kv::ui::TStatusBar(this);
    StatusBar1->AddPanel(200);
    StatusBar1->AddPanel(100, Ansi(u8" Готово"));
    StatusBar1->SetFittedHeight(19);
    setStatusBar(StatusBar1);

    // Outside the visible area until the create handler puts it over status panel 0.
    ProgressBar1 = new kv::ui::TProgressBar(this);
    ProgressBar1->setGeometry(336, -41, 201, 18);
    ProgressBar1->hide();
}

// ---- Start-up --------------------------------------------------------------------------------

void TForm1::FormCreate()
{
    // The blank document starts the browser's renderer, which takes longer than everything else
    // at start-up together: the window shows first and the letter follows from the message loop.
    // Not from a timer set now: the settings window, created next, lets window messages run while
    // it reads the settings file, and the letter would then keep the window from showing.
    blankLetterDue_ = true;
}

void TForm1::showEvent(QShowEvent* event)
{
    kv::ui::TForm::showEvent(event);
    if (blankLetterDue_) {
        blankLetterDue_ = false;
        QTimer::singleShot(0, this, [this] { kv::ui::Guarded([this] { OpenBlankLetter(); }); });
    }
}

void TForm1::OpenBlankLetter()
{
    WebBrowser1->Navigate("about:blank");
    if (!WebBrowser1->HasDocument()) {
        EditorStarted = true;
        return;
    }
    WebBrowser1->SetDesignMode("On");
    // Whatever replaces the blank letter later (a load, an import, a clear) is a letter to write
    // as well.
    WebBrowser1->SetDesignModeOnLoad(true);
    CheckDocumentCharset();
    progressPlaced_ = true;
    PlaceProgressBar();
    EditorStarted = true;
}

void TForm1::PlaceProgressBar()
{
    if (QLayout* l = layout())
        l->activate();
    const QRect sb = StatusBar1->geometry();
    const QRect panel = StatusBar1->PanelRect(0);
    ProgressBar1->setGeometry(sb.left() + panel.left() + 1, sb.top() + 4, StatusBar1->PanelWidth(0) - 1,
                              sb.height() - 3);
    ProgressBar1->raise();
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    kv::ui::TForm::resizeEvent(event);
    // The status bar finds its final place only when the window is laid out.
    if (progressPlaced_)
        PlaceProgressBar();
}

void TForm1::FormShow()
{
    UpdateAttachmentHint();
}

// ---- Letter ----------------------------------------------------------------------------------

void TForm1::CheckDocumentCharset()
{
    const std::string charset = WebBrowser1->Charset();
    ListBox2->Clear();
    ListBox2->Add(Ansi(u8"> Кодировка: ") + charset);
    if (kv::Pos("UTF", kv::AnsiUpperCase(charset)) > 0)
        kv::ui::ShowInformation(this, Ansi(u8"Данная версия программы не поддерживает кодировку UTF !"), Caption());
}

void TForm1::ReportLetter()
{
    CheckDocumentCharset();
    try {
        const kv::ui::TKvPageFiles files = kv::ui::GatherPageFiles(*WebBrowser1, WebBrowser1->LoadPageFile, true);
        for (const std::string& line : TLetterFiles::LeftOutLines(files.leftOut))
            ListBox2->Add(line);
    } catch (const EKvDocumentReadError&) {
        // A document that does not answer names nothing; the run refuses it on its own.
    }
}

namespace {

// Whether a file holds anything but blanks; read only as far as its first other byte.
bool FileHasContent(const std::string& path)
{
    std::FILE* f = std::fopen(kv::sys::ToSystemPath(path).c_str(), "rb");
    if (!f)
        return false;
    bool content = false;
    char buffer[65536];
    for (size_t n; !content && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        for (size_t i = 0; i < n && !content; ++i)
            content = static_cast<unsigned char>(buffer[i]) > ' ';
    std::fclose(f);
    return content;
}

} // namespace

bool TForm1::LetterShowsContent()
{
    if (!WebBrowser1->HasDocument())
        return false;
    // Before its stylesheets are in, a page is not laid out and shows no text yet: judged once
    // the browser has finished with it, unless it shows something before that.
    bool shows = false;
    WebBrowser1->WaitUntilFinished([&] {
        shows = kv::ui::PageShowsContent(*WebBrowser1);
        return shows;
    });
    return shows || kv::ui::PageShowsContent(*WebBrowser1);
}

TForm1::TLetterBackup TForm1::BackUpLetter()
{
    TLetterBackup backup;
    backup.files = LetterFiles;
    try {
        if (!LetterShowsContent())
            return backup;
        // The letter as one page of its own: its stylesheets inlined, its pictures in data: URIs,
        // so it stands again without its archive or its folder.
        const kv::ui::TKvPageFiles files = kv::ui::GatherPageFiles(*WebBrowser1, WebBrowser1->LoadPageFile);
        kv::ui::TKvMarkupForm form;
        form.rootTags = true;
        form.declareCharset = true;
        auto encoder = NewComponent<TKvEncoderMIME>();
        for (const kv::ui::TKvPageFile& f : files.pictures)
            form.pictures[f.url] = "data:" + f.mimeType + ";base64," + encoder->EncodeText(*f.bytes);
        backup.markup = kv::ui::PageMarkup(*WebBrowser1, files, form);
    } catch (const EKvDocumentReadError&) {
        backup.markup.clear();
        backup.unreadable = true;
    }
    return backup;
}

void TForm1::KeepLetterIfEmpty(const std::string& fileName, TLetterBackup& backup)
{
    bool empty = false;
    try {
        empty = !LetterShowsContent();
    } catch (const EKvDocumentReadError&) {
        empty = true;
    }
    if (!empty || !FileHasContent(fileName))
        return;
    kv::ui::ShowInformation(
        this,
        Ansi(u8"Документ ") + ExtractFileName(fileName) +
            Ansi(u8" не удалось прочитать: письмо из него вышло бы пустым. Письмо осталось прежним."),
        Caption());
    RestoreLetter(backup);
}

void TForm1::KeepLetterNotShown(const std::string& fileName, TLetterBackup& backup)
{
    const int seconds = (WebBrowser1->LoadTimeLimit() + 999) / 1000;
    kv::ui::ShowInformation(this,
                            Ansi(u8"Документ ") + ExtractFileName(fileName) +
                                Ansi(u8" не удалось показать: он не открылся за ") + std::to_string(seconds) +
                                Ansi(u8" с. Письмо осталось прежним."),
                            Caption());
    RestoreLetter(backup);
}

void TForm1::RestoreLetter(TLetterBackup& backup)
{
    N22Click();
    LetterFiles = std::move(backup.files);
    if (!backup.markup.empty())
        WebBrowser1->LoadFromBytes(backup.markup);
    bool restored = backup.markup.empty() && !backup.unreadable;
    if (!restored) {
        try {
            restored = kv::ui::PageShowsContent(*WebBrowser1);
        } catch (const EKvDocumentReadError&) {
        }
    }
    // A letter that could not stand again is never mailed in its place.
    letterUnread_ = !restored;
}

std::string TForm1::DocumentHtml()
{
    if (!WebBrowser1 || !WebBrowser1->HasDocument())
        return " ";
    if (!WebBrowser1->Body())
        return " ";
    return kv::ui::PageMarkup(*WebBrowser1, {}, {});
}

namespace {
// Whether the text holds anything but blanks; in markup, outside the tags.
bool HasText(const std::string& s, bool markup)
{
    bool inTag = false;
    for (const char c : s) {
        if (markup && (c == '<' || c == '>'))
            inTag = c == '<';
        else if (!inTag && static_cast<unsigned char>(c) > ' ')
            return true;
    }
    return false;
}
} // namespace

TForm1::TLetter TForm1::TakeLetter(bool html)
{
    TLetter letter;
    try {
        if (!html || !WebBrowser1 || !WebBrowser1->HasDocument() || !WebBrowser1->Body()) {
            letter.text = html ? DocumentHtml() : DocumentText();
        } else {
            // Read once here, for every letter of the run.
            const kv::ui::TKvPageFiles files = kv::ui::GatherPageFiles(*WebBrowser1, WebBrowser1->LoadPageFile);
            const std::vector<std::string> ids = kv::ui::NewContentIds(files.pictures.size());
            kv::ui::TKvMarkupForm form;
            for (size_t i = 0; i < files.pictures.size(); ++i) {
                const kv::ui::TKvPageFile& f = files.pictures[i];
                form.pictures[f.url] = "cid:" + ids[i];
                letter.pictures.push_back({ids[i], f.mimeType, kv::ui::PageFileName(f, int(i + 1)), f.bytes});
            }
            letter.notes = TLetterFiles::LeftOutLines(files.leftOut);
            letter.text = kv::ui::PageMarkup(*WebBrowser1, files, form);
            // A document's markup is never empty (it has its head and body at least): an empty one
            // is a walk that failed.
            if (letter.text.empty())
                throw EKvDocumentReadError();
        }
        // The browser's own view of the text is the check on what our scripts read.
        if (!HasText(letter.text, html) && WebBrowser1 && HasText(WebBrowser1->ShownText(), false))
            throw EKvDocumentReadError();
        // What an import could not read stays out of every letter.
        if (letterUnread_)
            throw EKvDocumentReadError();
    } catch (const EKvDocumentReadError&) {
        throw EKvDocumentReadError(Ansi(u8"Рассылка прервана: текст письма не удалось прочитать из редактора, письма "
                                        u8"не отправлены. Загрузите письмо снова."));
    }
    if (letter.text.empty())
        letter.text = " ";
    return letter;
}

std::string TForm1::DocumentText()
{
    if (!WebBrowser1 || !WebBrowser1->HasDocument())
        return " ";
    const kv::ui::TKvHtmlElement body = WebBrowser1->Body();
    return body ? body.OuterText() : std::string();
}

bool TForm1::WaitWhileLoading()
{
    return WebBrowser1->WaitUntilShown();
}

void TForm1::N8Click()
{
    // Pages as the browser shows them, every other file as text.
    static const TLetterCommand kLoad{
        u8"Текстовые документы (*.txt)|*.txt",
        [](const std::string& fileName) { return IsPageFile(fileName) ? TLetterForm::lfPage : TLetterForm::lfText; },
        true};
    LoadLetter(kLoad);
}

void TForm1::N9Click()
{
    SaveDialog1->FileName.clear();
    if (!SaveDialog1->Execute() || !WebBrowser1->HasDocument())
        return;
    const kv::ui::TKvHtmlElement body = WebBrowser1->Body();
    TStringList lines;
    lines.SetText(body ? body.OuterText() : std::string());
    lines.SaveToTextFile(SaveDialog1->FileName);
}

void TForm1::N15Click()
{
    WebBrowser1->Stop();
}

void TForm1::N17Click()
{
    ProgressBar1->show();
    WebBrowser1->Repaint();
    if (WebBrowser1->HasDocument())
        ReportLetter();
    ProgressBar1->hide();
}

void TForm1::N11Click()
{
    // Rich text converted, text as text, every other file as the browser shows it.
    static const TLetterCommand kImport{
        u8"RTF, HTML, HTM, MHT|*.txt;*.rtf;*.html;*.htm;*.mht|Все файлы|*.*",
        [](const std::string& fileName) {
            const std::string ext = kv::AnsiUpperCase(ExtractFileExt(fileName));
            return ext == ".RTF" ? TLetterForm::lfRichText : ext == ".TXT" ? TLetterForm::lfText : TLetterForm::lfPage;
        },
        false};
    LoadLetter(kImport);
}

void TForm1::LoadLetter(const TLetterCommand& command)
{
    OpenDialog1->FileName.clear();
    OpenDialog1->Filter = Ansi(command.filter);
    if (OpenDialog1->Execute()) {
        const std::string fileName = OpenDialog1->FileName;
        const TLetterForm form = command.formOf(fileName);
        // A named pipe would hold the window, and the browser with it, until someone writes into
        // it; a device such as /dev/zero would never end.
        struct stat st {};
        if (::stat(kv::sys::ToSystemPath(fileName).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            kv::ui::ShowInformation(this,
                                    Ansi(u8"Документ ") + ExtractFileName(fileName) +
                                        Ansi(u8" не удалось прочитать: это не обычный файл. Письмо осталось прежним."),
                                    Caption());
            return;
        }
        // Read before anything changes: a file that cannot be read leaves the letter as it was.
        TStringList richText;
        if (form == TLetterForm::lfRichText)
            richText.LoadFromTextFile(fileName);
        const std::string text = form == TLetterForm::lfText ? ReadLetterText(fileName) : std::string();
        std::string shown;
        auto archive = ArchiveOf(fileName, shown);
        StatusBar1->SetPanelText(1, Ansi(u8" Загрузка ") + ExtractFileName(fileName));
        TLetterBackup backup = BackUpLetter();
        N22Click();
        LetterFiles.SetArchive(std::move(archive));
        LetterFiles.SetFolder(kv::TLetterFolder::OfDocument(fileName));
        ProgressBar1->show();
        bool documentShown = false;
        switch (form) {
        case TLetterForm::lfRichText: {
            TStringList html;
            html.SetText(kv::ConvertRtfToHtml(richText.Text()));
            const std::string buffer = html.Text();
            WaitWhileLoading();
            documentShown = WebBrowser1->LoadFromBytes(buffer);
            break;
        }
        case TLetterForm::lfText:
            WebBrowser1->ShowTextFile(text);
            documentShown = WaitWhileLoading();
            break;
        case TLetterForm::lfPage:
            ShowPage(*WebBrowser1, fileName, shown);
            documentShown = WaitWhileLoading();
            break;
        }
        if (documentShown)
            KeepLetterIfEmpty(fileName, backup);
        else
            KeepLetterNotShown(fileName, backup);
    } else if (!command.cancelEndsAsALoad) {
        return;
    }
    if (WebBrowser1->HasDocument())
        ReportLetter();
    ProgressBar1->hide();
    StatusBar1->SetPanelText(1, Ansi(u8" Готово"));
}

void TForm1::N12Click()
{
    // A cancel says nothing; a file that could not be written, or a letter that could not be read
    // from the editor, goes to the error box, or the user would believe in an export that never
    // happened.
    std::exception_ptr failure;
    try {
        WebBrowser1->SaveAs();
    } catch (const EKvStreamError&) {
        failure = std::current_exception();
    } catch (const EKvDocumentReadError&) {
        failure = std::current_exception();
    } catch (const EKvException&) {
        // Nothing else the save raises is worth a box; anything that is not the engine's or the
        // platform's error reaches the box.
    }
    if (WebBrowser1->HasDocument())
        ReportLetter();
    if (failure)
        std::rethrow_exception(failure);
}

void TForm1::N22Click()
{
    LetterFiles.SetArchive(nullptr);
    LetterFiles.SetFolder({});
    letterUnread_ = false;
    WebBrowser1->Navigate("about:blank");
}

void TForm1::WebBrowser1ProgressChange(int progress, int progressMax)
{
    // A load, a refresh or a mailing owns the bar while it shows.
    if (!ProgressBar1->isHidden())
        return;
    ProgressBar1->SetMax(progressMax);
    ProgressBar1->SetPosition(progress);
    kv::ui::Application()->ProcessMessages();
}

// ---- Attachments -----------------------------------------------------------------------------

void TForm1::N19Click()
{
    OpenDialog1->FileName.clear();
    OpenDialog1->Filter = Ansi(u8"Все файлы (*.*)|*.*");
    if (OpenDialog1->Execute()) {
        // A directory, a named pipe or a device is no file to send: a pipe would block the
        // letter, a device such as /dev/zero would never end.
        std::string refused;
        for (const std::string& f : OpenDialog1->Files) {
            struct stat st {};
            if (::stat(kv::sys::ToSystemPath(f).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                refused += "\r\n" + f;
                continue;
            }
            ListBox1->Add(f);
        }
        if (!refused.empty())
            kv::ui::ShowInformation(this, Ansi(u8"Это не обычный файл, его нельзя вложить в письмо:") + refused,
                                    Caption());
    }
    UpdateAttachmentHint();
}

void TForm1::N20Click()
{
    const int i = ListBox1->ItemIndex();
    if (i < 0 || i >= ListBox1->Count())
        return;
    ListBox1->Delete(i);
    UpdateAttachmentHint();
}

void TForm1::N23Click()
{
    ListBox1->Clear();
    UpdateAttachmentHint();
}

void TForm1::UpdateAttachmentHint()
{
    const int64_t total = TotalFileSize();
    ListBox1->SetHint(Ansi(u8"Всего пунктов: ") + std::to_string(ListBox1->Count()) + Ansi(u8" Общий размер: ") +
                      std::to_string(total) + Ansi(u8" Байт"));
}

int64_t TForm1::TotalFileSize()
{
    int64_t total = 0;
    for (int i = 0; i < ListBox1->Count(); ++i) {
        const std::string path = ListBox1->Item(i);
        if (kv::sys::FileExists(path))
            total += FileSizeOf(path);
        kv::ui::Application()->ProcessMessages();
        // A command run meanwhile may have emptied the list.
        if (i >= ListBox1->Count())
            break;
    }
    return total;
}

int64_t TForm1::FileSizeOf(const std::string& fileName)
{
    // The open does not block, so a named pipe in the list cannot hang the window.
    return std::max<int64_t>(kv::sys::FileSize(fileName), 0);
}

// ---- Report and About box --------------------------------------------------------------------

void TForm1::N1Click()
{
    SaveDialog1->FileName.clear();
    if (!SaveDialog1->Execute())
        return;
    // Whatever line reached the report, the file never carries a control character that a
    // terminal showing it would obey; the lines escaped on their way in stay as they are.
    TStringList lines = ListBox2->Lines();
    for (int i = 0; i < lines.Count(); ++i)
        lines.Put(i, kv::EscapeControls(lines[i]));
    lines.SaveToTextFile(SaveDialog1->FileName);
}

void TForm1::N3Click()
{
    ListBox2->Clear();
}

void TForm1::N6Click()
{
    kv::ui::ShowInformation(this,
                            Ansi(u8"Korvata v" KORVATA_VERSION u8" — рассылка писем по списку получателей\r\n"
                                 u8"Вопросы и предложения: через страницу проекта Korvata"),
                            Ansi(u8"О программе"));
}

// ---- Mailing run -----------------------------------------------------------------------------

namespace {

void LetMessagesRun()
{
    kv::ui::Application()->ProcessMessages();
}

// The settings window as the run reads it, afresh at every call.
class TSettingsWindowInput final : public TRunSettings {
public:
    explicit TSettingsWindowInput(TForm1& window) : window_(window) {}
    bool Available() const override { return Form2 != nullptr; }
    int RecipientCount() const override { return Form2->CheckListBox1->Count(); }
    bool RecipientChecked(int index) const override { return Form2->CheckListBox1->Checked(index); }
    std::string Recipient(int index) const override { return Form2->CheckListBox1->Item(index); }
    int CheckedRecipientCount() const override { return window_.CheckedRecipientCount(); }
    TLetterSettings LetterSettings() const override { return TForm1::ReadLetterSettings(*Form2); }
    TStringList Attachments() const override { return window_.ListBox1->Lines(); }

private:
    TForm1& window_;
};

} // namespace

void TForm1::CreateMailComponents()
{
    run_ = std::make_unique<TMailingRun>();
    runSettings_ = std::make_unique<TSettingsWindowInput>(*this);
    run_->PumpEvents = [] { LetMessagesRun(); };
    run_->NowText = [] { return NowText(); };
    run_->OnReportLine = [this](const std::string& line) { ListBox2->Add(line); };
    run_->OnStatus = [this](const std::string& text) {
        ListBox2->Add(text);
        ListBox2->SetItemIndex(ListBox2->Count() - 1);
    };
    run_->OnScrollReport = [this] { ScrollReportToEnd(); };
    run_->OnRecipient = [this](int index, const std::string& shown) {
        StatusBar1->SetPanelText(1, Ansi(u8" Текущий адресат: ") + shown);
        if (Form2)
            Form2->CheckListBox1->SetItemIndex(index);
        kv::ui::Application()->SetTitle(kv::Format(Ansi(u8"Отсылка %d/%d"), index + 1, CheckedRecipientCount()));
    };
    // The bar follows the body only.
    run_->OnProgressBegin = [this](int64_t size) {
        ProgressBar1->SetMin(0);
        ProgressBar1->SetPosition(0);
        ProgressBar1->SetMax(int(std::clamp<int64_t>(size, 0, INT32_MAX)));
    };
    run_->OnProgress = [this](int64_t position) {
        ProgressBar1->SetPosition(int(std::clamp<int64_t>(position, 0, INT32_MAX)));
    };
    run_->OnProgressEnd = [this] { ProgressBar1->SetPosition(0); };
}

std::string TForm1::NowText()
{
    const kv::DateParts p = kv::DecodeDateTime(kv::sys::Now());
    const QLocale locale = QLocale::system();
    // The long time of the locale without the zone name, as the Windows long time reads.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QLatin1Char('t'));
    timeFormat = timeFormat.trimmed();
    const QString date = locale.toString(QDate(p.year, p.month, p.day), QLocale::ShortFormat);
    const QString time = locale.toString(QTime(p.hour, p.minute, p.second), timeFormat);
    return kv::ui::FromQ(date + QLatin1Char(' ') + time);
}

void TForm1::N25Click()
{
    if (Form2)
        Form2->ShowModal();
}

void TForm1::N29Click()
{
    run_->RequestStop();
}

void TForm1::FormCloseQuery(bool& canClose)
{
    if (!MailingActive()) {
        canClose = true;
        return;
    }
    // Ended by a signal (a log-out, kill): nobody may be there to answer, and a signal that comes
    // while the question is open ends it as Yes would.
    const auto unattended = [] { return kv::ui::Application()->Terminating(); };
    if (unattended() ||
        kv::ui::AskYesNo(Ansi(u8"Идёт отсылка писем. Вы точно хотите выйти?"), Ansi(u8"Подтверждение")) ==
            kv::ui::mrYes ||
        unattended()) {
        LetMessagesRun();
        N29Click();
        LetMessagesRun();
        if (!unattended())
            kv::ui::Application()->Sleep(1000);
        canClose = true;
    } else {
        canClose = false;
    }
}

int TForm1::CheckedRecipientCount()
{
    if (!Form2)
        return 0;
    const kv::ui::TCheckListBox* list = Form2->CheckListBox1;
    int n = 0;
    for (int i = 0; i < list->Count(); ++i)
        if (list->Checked(i))
            ++n;
    return n;
}

bool TForm1::ValidateSettings()
{
    if (!Form2)
        return false;
    const TForm2& s = *Form2;
    bool ok = true;
    auto refuse = [&](std::u8string_view text) {
        kv::ui::ShowInformation(this, Ansi(text), Caption());
        ok = false;
    };
    if (s.CheckListBox1->Count() == 0)
        refuse(u8"Сперва в настроках укажите получателей письма!");
    if (CheckedRecipientCount() == 0)
        refuse(u8"Сперва в настройках пометьте получателей письма!");
    const std::string sender = s.LabeledEdit1->Text();
    if (sender.find('@') == std::string::npos)
        refuse(u8"Сперва в настройках укажите Ваш почтовый адрес!");
    if (!kv::IsValidAddress(sender))
        refuse(u8"Вы неправильно указали Ваш почтовый адрес!");
    if (!s.CheckBox1->Checked())
        return ok;
    if (s.LabeledEdit4->Text().empty())
        refuse(u8"Вы не ввели логин!");
    const std::string password = s.LabeledEdit5->Text();
    if (password.empty()) {
        refuse(u8"Вы не ввели пароль!");
        return ok;
    }
    const std::string repetition = s.LabeledEdit10->Text();
    if (repetition.empty())
        refuse(u8"Повторите пароль!");
    if (password != repetition)
        refuse(u8"Вы неправильно ввели пароль!");
    return ok;
}

void TForm1::ScrollReportToEnd()
{
    ListBox2->SetItemIndex(ListBox2->Count() - 1);
}

void TForm1::BeginMailing()
{
    run_->Begin();
    ProgressBar1->show();
    ListBox2->Clear();
    SavedTitle = kv::ui::Application()->Title();
}

void TForm1::EndMailing()
{
    run_->End(*runSettings_);
    StatusBar1->SetPanelText(1, Ansi(u8" Готово"));
    ScrollReportToEnd();
    if (Form2)
        Form2->CheckListBox1->SetItemIndex(0);
    ProgressBar1->hide();
    kv::ui::Application()->SetTitle(SavedTitle);
    if (kv::ui::Application()->IsMinimized())
        kv::ui::Application()->FlashMainForm();
}

void TForm1::N28Click()
{
    // The run lets window messages through, so "Пуск" stays reachable; a second run would share
    // the message and the session of the first.
    if (MailingActive())
        return;
    if (!ValidateSettings())
        return;
    if (!CheckAttachments())
        return;
    BeginMailing();
    try {
        TLetter letter;
        try {
            letter = TakeLetter(Form2->CheckBox2->Checked());
        } catch (const EKvDocumentReadError& e) {
            // Sent, such a letter would go out blank to every recipient, each a success.
            EndMailing();
            kv::ui::ShowInformation(this, e.Message(), Caption());
            return;
        }
        run_->Send(letter, *runSettings_);
    } catch (...) {
        // The error box comes after the run has been wound up.
        EndMailing();
        throw;
    }
    EndMailing();
}

bool TForm1::CheckAttachments()
{
    std::string missing;
    const TStringList paths = ListBox1->Lines();
    for (int i = 0; i < paths.Count(); ++i) {
        TKvAttachmentFileFault fault = affMissing;
        int error = 0;
        if (!KvCheckAttachmentFile(paths[i], fault, error))
            missing += "\r\n" + paths[i];
    }
    if (missing.empty())
        return true;
    kv::ui::ShowInformation(this, Ansi(u8"Рассылка не начата: эти вложения не найдены или не читаются:") + missing,
                            Caption());
    return false;
}

TLetterSettings TForm1::ReadLetterSettings(const TForm2& s)
{
    TLetterSettings l;
    l.port = kv::StrToInt(s.LabeledEdit7->Text());
    l.timeout = kv::StrToInt(s.LabeledEdit8->Text());
    l.subject = s.LabeledEdit6->Text();
    l.fromAddress = s.LabeledEdit1->Text();
    l.fromName = s.LabeledEdit2->Text();
    l.html = s.CheckBox2->Checked();
    l.authenticate = s.CheckBox1->Checked();
    l.userName = s.LabeledEdit4->Text();
    l.password = TRunPassword(s.LabeledEdit5->Text());
    l.server = s.LabeledEdit3->Text();
    return l;
}
