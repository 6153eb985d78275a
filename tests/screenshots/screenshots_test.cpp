// Renders every registered screen in both languages. scripts/screenshots.sh
// runs it under Xvfb with CORVIDA_SCREENSHOT_DIR set to keep the images;
// without it they go to the test's temporary folder, and the test checks that
// each screen builds and draws something.

#include "app/restart_widget.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <memory>

namespace corvida {
namespace {

bool drawsSomething(const QImage &image)
{
    if (image.isNull()) {
        return false;
    }
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            if (image.pixel(x, y) != first) {
                return true;
            }
        }
    }
    return false;
}

TEST(ScreenshotsTest, EveryRegisteredScreenRendersInEnglishAndChinese)
{
    QString folder = qEnvironmentVariable("CORVIDA_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        folder = QDir(test::testRoot()).filePath(QStringLiteral("screenshots"));
    }
    QDir().mkpath(folder);
    ASSERT_FALSE(test::registeredScreenshots().empty());
    for (const test::Screenshot &screen : test::registeredScreenshots()) {
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh")}) {
            SCOPED_TRACE((screen.name + QLatin1Char('-') + language).toStdString());
            QImage image;
            if (screen.standalone) {
                // The start-up screens are English in both languages.
                std::unique_ptr<QWidget> widget(screen.standalone());
                widget->resize(1280, 800);
                widget->show();
                test::PageHarness::settle();
                image = widget->grab().toImage();
            } else {
                test::PageHarness harness;
                harness.setLanguage(language);
                QWidget *target = screen.inApp(harness);
                test::PageHarness::settle();
                image = target ? target->grab().toImage() : harness.grab();
            }
            EXPECT_TRUE(drawsSomething(image));
            const QString file = QDir(folder).filePath(screen.name + QLatin1Char('-') + language + QStringLiteral(".png"));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
    }
}

} // namespace
} // namespace corvida
