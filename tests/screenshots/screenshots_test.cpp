// Renders every registered screen in both languages. scripts/screenshots.sh
// runs it under Xvfb with CORVIDA_SCREENSHOT_DIR set to keep the images;
// without it they go to the test's temporary folder. Each screen is rendered
// at 1280x800 and 800x560; at either size it fails when it is blank, a text
// does not fit its widget, a control sticks out at the side or the page keeps
// the window from getting that small.

#include "app/restart_widget.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <memory>

namespace corvida {
namespace {

// A page whose least size is larger than the window asked for keeps the
// window from getting that small (a screen may make it smaller itself).
QStringList windowFaults(const QWidget &window, QSize size)
{
    if (window.width() <= size.width() && window.height() <= size.height()) {
        return {};
    }
    return {QStringLiteral("the window cannot be made smaller than %1x%2").arg(window.width()).arg(window.height())};
}

// One screen in one language at one window size: its faults are test
// failures, its image is kept in `folder`.
void renderScreen(const test::Screenshot &screen, const QString &language, QSize size, const QString &folder)
{
    const QString label = screen.name + QLatin1Char('-') + language
                          + (size == QSize(1280, 800) ? QString() : QStringLiteral("-%1x%2").arg(size.width()).arg(size.height()));
    SCOPED_TRACE(label.toStdString());
    QImage image;
    QStringList faults;
    if (screen.standalone) {
        // The start-up screens are English in both languages.
        std::unique_ptr<QWidget> widget(screen.standalone());
        widget->resize(size);
        widget->show();
        test::PageHarness::settle();
        image = widget->grab().toImage();
        faults = test::screenFaults(*widget, image) + windowFaults(*widget, size);
    } else {
        test::PageHarness::Options options;
        options.windowSize = size;
        test::PageHarness harness(options);
        harness.setLanguage(language);
        QWidget *target = screen.inApp(harness);
        test::PageHarness::settle();
        QWidget &shown = target ? *target : *harness.windowWidget();
        image = shown.grab().toImage();
        faults = test::screenFaults(shown, image) + windowFaults(*harness.windowWidget(), size);
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
    const QString file = QDir(folder).filePath(label + QStringLiteral(".png"));
    EXPECT_TRUE(image.save(file)) << file.toStdString();
}

// Every registered screen in one language at one size; one test for each
// pair keeps each within the suite's time limit for a test.
void renderEveryScreen(const QString &language, QSize size)
{
    QString folder = qEnvironmentVariable("CORVIDA_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        folder = QDir(test::testRoot()).filePath(QStringLiteral("screenshots"));
    }
    QDir().mkpath(folder);
    ASSERT_FALSE(test::registeredScreenshots().empty());
    for (const test::Screenshot &screen : test::registeredScreenshots()) {
        renderScreen(screen, language, size, folder);
    }
}

TEST(ScreenshotsTest, EveryRegisteredScreenRendersInEnglish)
{
    renderEveryScreen(QStringLiteral("en"), QSize(1280, 800));
}

TEST(ScreenshotsTest, EveryRegisteredScreenRendersInChinese)
{
    renderEveryScreen(QStringLiteral("zh"), QSize(1280, 800));
}

TEST(ScreenshotsTest, EveryRegisteredScreenRendersInEnglishInASmallWindow)
{
    renderEveryScreen(QStringLiteral("en"), QSize(800, 560));
}

TEST(ScreenshotsTest, EveryRegisteredScreenRendersInChineseInASmallWindow)
{
    renderEveryScreen(QStringLiteral("zh"), QSize(800, 560));
}

TEST(ScreenshotsTest, TheCheckFailsABlankPageAndAClippedLabel)
{
    QWidget blank;
    blank.resize(400, 300);
    blank.show();
    test::PageHarness::settle();
    EXPECT_EQ(test::screenFaults(blank, blank.grab().toImage()), QStringList{QStringLiteral("the screen is blank")});

    QWidget page;
    page.resize(400, 300);
    auto *fits = new QLabel(QStringLiteral("A title that fits"), &page);
    fits->setGeometry(10, 10, 380, 30);
    auto *clipped = new QLabel(QStringLiteral("A label far too long for the twenty pixels it is given"), &page);
    clipped->setObjectName(QStringLiteral("clipped"));
    clipped->setGeometry(10, 50, 20, 30);
    auto *wrapped = new QLabel(QStringLiteral("Many words wrapped into a box that is one line high"), &page);
    wrapped->setObjectName(QStringLiteral("wrapped"));
    wrapped->setWordWrap(true);
    wrapped->setGeometry(10, 90, 60, 20);
    auto *button = new QPushButton(QStringLiteral("Start another one"), &page);
    button->setObjectName(QStringLiteral("narrow"));
    button->setGeometry(10, 130, 40, 30);
    auto *wide = new QPushButton(QStringLiteral("OK"), &page);
    wide->setGeometry(10, 170, 100, 30);
    // A row wider than its scroll area pushes its last button out at the side.
    auto *strip = new QScrollArea(&page);
    strip->setGeometry(10, 210, 200, 60);
    auto *row = new QWidget();
    row->resize(400, 40);
    auto *offside = new QPushButton(QStringLiteral("Exit"), row);
    offside->setObjectName(QStringLiteral("offside"));
    offside->setGeometry(300, 0, 80, 30);
    strip->setWidget(row);
    page.show();
    test::PageHarness::settle();
    const QStringList faults = test::screenFaults(page, page.grab().toImage());
    ASSERT_EQ(faults.size(), 4) << faults.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(faults[0].startsWith(QStringLiteral("label clipped"))) << faults[0].toStdString();
    EXPECT_TRUE(faults[1].startsWith(QStringLiteral("label wrapped"))) << faults[1].toStdString();
    EXPECT_TRUE(faults[2].startsWith(QStringLiteral("button narrow"))) << faults[2].toStdString();
    EXPECT_TRUE(faults[3].startsWith(QStringLiteral("button offside"))) << faults[3].toStdString();
}

} // namespace
} // namespace corvida
