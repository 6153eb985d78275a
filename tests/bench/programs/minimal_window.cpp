// The start-up benchmark's reference: a minimal Qt Widgets program, built
// with the same flags as the app, that prints "first-paint" when its window
// is first painted and then quits.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <iostream>

namespace {

class PaintReporter : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_reported && event->type() == QEvent::Paint && watched->isWidgetType()) {
            m_reported = true;
            std::cout << "first-paint" << std::endl;
            QTimer::singleShot(0, qApp, &QApplication::quit);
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
