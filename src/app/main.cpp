#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvida"));
    QApplication::setOrganizationName(QStringLiteral("Corvida"));

    QWidget window;
    window.setWindowTitle(QStringLiteral("Corvida"));
    // Without a window manager (bare X servers) a full-screen request is
    // ignored, so the window also takes the screen's whole geometry.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        window.setGeometry(screen->geometry());
    }
    window.showFullScreen();
    return app.exec();
}
