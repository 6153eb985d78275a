// The start-up benchmark's reference: a minimal Qt Widgets program, built
// with the same flags as the app, that prints "first-paint" when its window's
// first paint has reached the X server and then quits.
#include "paint_report.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace {

class PaintReporter : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_reported && event->type() == QEvent::Paint && watched->isWidgetType()) {
            m_reported = true;
            corvida::bench::reportOnceOnServer("first-paint", [] { QApplication::quit(); });
        }
        return false;
    }

private:
    bool m_reported = false;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    PaintReporter reporter;
    app.installEventFilter(&reporter);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Corvida")));
    window.resize(1280, 800);
    window.show();
    return app.exec();
}
