// The program block: the windows are created main window first, settings window second, and
// destroyed in reverse order once the message loop has ended.
#include "KvForms.h"
#include "KvTranslations.h"
#include "Unit1.h"
#include "Unit2.h"

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    kv::ui::TKvQtApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvata"));
    kv::ui::InstallQtTranslations();
    kv::ui::TApplication* application = kv::ui::Application();
    application->CreateForm<TForm1>();
    application->CreateForm<TForm2>();
    application->Run();
    application->DestroyForms();
    return 0;
}
