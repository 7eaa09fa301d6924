// The reference for the start-up benchmark: the least a Qt WebEngine window can do, a bare view
// on about:blank, shown at once, the size of the program's main window.
#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(672, 566);
    view.load(QUrl(QStringLiteral("about:blank")));
    view.show();
    // The benchmark ends it; a forgotten one ends itself.
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}
