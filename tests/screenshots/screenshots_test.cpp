// Renders every registered screen in both languages. scripts/screenshots.sh
// runs it under Xvfb with CORVIDA_SCREENSHOT_DIR set to keep the images;
// without it they go to the test's temporary folder. Each screen is rendered
// at 1280x800 and 800x560; at either size it fails when it is blank, a text
// does not fit its widget, a control sticks out at the side or the page keeps
// the window from getting that small. A check run after them fails when a
// page, sign-in route or page dialog of the app is on none of the screens.

#include "app/app_pages.h"
#include "app/restart_widget.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/shell/auth_gate.h"
#include "ui/shell/page_navigator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
// failures, its image is kept in `folder`, what it shows is added to `seen`.
void renderScreen(const test::Screenshot &screen, const QString &language, QSize size, const QString &folder,
                  test::ScreenInventory &seen)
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
        test::noteShown(seen, harness.navigator());
        // Work left running would end in a later screen, or fail the part
        // at its end without naming the screen that left it.
        EXPECT_TRUE(harness.close()) << "work of the screen was still running after its app closed";
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
    const QString file = QDir(folder).filePath(label + QStringLiteral(".png"));
    EXPECT_TRUE(image.save(file)) << file.toStdString();
}

// One language at one window size. Each is rendered in parts, one test for
// each, which keeps every test within the suite's time limit for one.
struct ScreenRun {
    const char *name;
    const char *language;
    QSize size;
};
constexpr ScreenRun kRuns[] = {
    {"English", "en", QSize(1280, 800)},
    {"Chinese", "zh", QSize(1280, 800)},
    {"EnglishInASmallWindow", "en", QSize(800, 560)},
    {"ChineseInASmallWindow", "zh", QSize(800, 560)},
};
constexpr int kParts = 2;

// Where a part leaves what its screens showed, for the coverage check (a
// test of its own that ctest runs after every part).
QString recordOf(const ScreenRun &run, int part)
{
    return QDir(QStringLiteral(CORVIDA_SCREEN_RECORDS_DIR))
        .filePath(QStringLiteral("%1-%2x%3-%4.txt")
                      .arg(QLatin1String(run.language))
                      .arg(run.size.width())
                      .arg(run.size.height())
                      .arg(part + 1));
}

const std::pair<QString, QSet<QString> test::ScreenInventory::*> kRecordKinds[] = {
    {QStringLiteral("page"), &test::ScreenInventory::pages},
    {QStringLiteral("route"), &test::ScreenInventory::routes},
    {QStringLiteral("dialog"), &test::ScreenInventory::dialogs},
};

// One part (every kParts-th of `screens`, from `part` on) of a run, leaving
// what its screens showed in `recordPath`. The record is replaced whole once
// the part is done and never removed before: runs of the same build (a
// second ctest, a part run by hand) render the same screens, and a check
// reading the record meanwhile finds the last complete one rather than none.
void renderScreens(const std::vector<test::Screenshot> &screens, const ScreenRun &run, int part,
                   const QString &recordPath)
{
    QString folder = qEnvironmentVariable("CORVIDA_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        folder = QDir(test::testRoot()).filePath(QStringLiteral("screenshots"));
    }
    QDir().mkpath(folder);
    test::ScreenInventory seen;
    for (std::size_t index = std::size_t(part); index < screens.size(); index += kParts) {
        renderScreen(screens[index], QLatin1String(run.language), run.size, folder, seen);
    }
    QDir().mkpath(QFileInfo(recordPath).absolutePath());
    QSaveFile record(recordPath);
    ASSERT_TRUE(record.open(QIODevice::WriteOnly)) << recordPath.toStdString();
    for (const auto &[kind, names] : kRecordKinds) {
        for (const QString &name : seen.*names) {
            record.write((kind + QLatin1Char(' ') + name + QLatin1Char('\n')).toUtf8());
        }
    }
    ASSERT_TRUE(record.commit()) << recordPath.toStdString();
}

void renderPart(const ScreenRun &run, int part)
{
    const std::vector<test::Screenshot> &screens = test::registeredScreenshots();
    ASSERT_GE(screens.size(), std::size_t(kParts));
    renderScreens(screens, run, part, recordOf(run, part));
}

// What the parts of `run` showed, read from their records; a part without
// a record from this build is a fault.
test::ScreenInventory recordedRun(const ScreenRun &run, QStringList &faults)
{
    const QDateTime built = QFileInfo(QCoreApplication::applicationFilePath()).lastModified();
    test::ScreenInventory seen;
    for (int part = 0; part < kParts; ++part) {
        QFile record(recordOf(run, part));
        if (!record.open(QIODevice::ReadOnly) || QFileInfo(record).lastModified() < built) {
            faults << QStringLiteral("%1 is missing or older than this build: render the screens first")
                          .arg(record.fileName());
            continue;
        }
        for (const QString &line : QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            for (const auto &[kind, names] : kRecordKinds) {
                if (line.startsWith(kind + QLatin1Char(' '))) {
                    (seen.*names).insert(line.mid(kind.size() + 1));
                }
            }
        }
    }
    return seen;
}

// The parts, as tests "Screens.<run><n>" registered ahead of the
// ScreenshotsTest ones: a run of the whole executable renders every part
// before the coverage check.
class ScreenPart : public testing::Test {
public:
    ScreenPart(const ScreenRun &run, int part)
        : m_run(run)
        , m_part(part)
    {
    }
    void TestBody() override { renderPart(m_run, m_part); }

private:
    ScreenRun m_run;
    int m_part;
};

[[maybe_unused]] const bool kPartsRegistered = [] {
    for (const ScreenRun &run : kRuns) {
        for (int part = 0; part < kParts; ++part) {
            const std::string name = std::string(run.name) + "Part" + std::to_string(part + 1);
            testing::RegisterTest("Screens", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                  [run, part]() -> testing::Test * { return new ScreenPart(run, part); });
        }
    }
    return true;
}();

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

// A part under way (another run's, or one run by hand) leaves the record of
// the last complete one readable until its own replaces it whole.
TEST(ScreenshotsTest, APartUnderWayLeavesTheLastCompleteRecordInPlace)
{
    const QString recordPath = QDir(test::testRoot()).filePath(QStringLiteral("records/en-800x560-1.txt"));
    const QByteArray earlier = "page StudentHomePage\nroute WelcomePage\n";
    QDir().mkpath(QFileInfo(recordPath).absolutePath());
    {
        QFile record(recordPath);
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write(earlier);
    }
    const auto readRecord = [&]() -> std::optional<QByteArray> {
        QFile record(recordPath);
        if (!record.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return record.readAll();
    };
    std::vector<std::optional<QByteArray>> seenWhileRendering;
    const auto screen = [&](const char *name) {
        return test::Screenshot{.name = QString::fromLatin1(name), .standalone = [&]() -> QWidget * {
                                    seenWhileRendering.push_back(readRecord());
                                    auto *page = new QLabel(QStringLiteral("A screen of this part"));
                                    page->setAlignment(Qt::AlignCenter);
                                    return page;
                                }};
    };
    const std::vector<test::Screenshot> screens = {screen("first"), screen("other part"), screen("second")};

    renderScreens(screens, kRuns[2], 0, recordPath);
    EXPECT_EQ(seenWhileRendering, (std::vector<std::optional<QByteArray>>{earlier, earlier}));
    // Start-up screens show no page of the app: the part's own record is empty.
    EXPECT_EQ(readRecord(), QByteArray());
}

TEST(ScreenshotsTest, TheCoverageCheckNamesWhatNoScreenShows)
{
    // A small source tree: pages (one only a base of another), a pushed
    // widget, dialogs (one named twice, one only in a comment).
    const QDir root(test::testRoot());
    root.mkpath(QStringLiteral("src/ui/pages"));
    root.mkpath(QStringLiteral("src/state"));
    const auto write = [&](const QString &path, const char *text) {
        QFile file(root.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write(QStringLiteral("src/ui/pages/pages.h"),
          "class ListPage : public QWidget {\n"
          "class StudentListPage final : public ListPage {\n"
          "class DraftPage : public QWidget {\n");
    write(QStringLiteral("src/ui/pages/pages.cpp"),
          "PageNavigator::pushFrom(this, new Drawer(*m_context));\n"
          "confirmDialog(this, {.name = \"kept_dialog\"_dialog, .title = tr(\"Keep\")});\n"
          "// textFieldDialog(this, {.name = \"old_dialog\"_dialog});\n"
          "auto *dialog = new PageDialog(this, \"twice_dialog\"_dialog);\n");
    write(QStringLiteral("src/state/elsewhere.cpp"),
          "class ReportPage : public QWidget {\n"
          "auto *again = new PageDialog(this, \"twice_dialog\"_dialog);\n");

    QStringList faults;
    test::ScreenInventory app = test::sourceInventory(root.filePath(QStringLiteral("src")), faults);
    EXPECT_EQ(app.pages, (QSet<QString>{QStringLiteral("StudentListPage"), QStringLiteral("DraftPage"),
                                        QStringLiteral("Drawer")}));
    EXPECT_EQ(app.dialogs, (QSet<QString>{QStringLiteral("kept_dialog"), QStringLiteral("twice_dialog")}));
    EXPECT_EQ(faults, QStringList{QStringLiteral("dialog twice_dialog is named at state/elsewhere.cpp:2 and "
                                                 "ui/pages/pages.cpp:4")});

    app.routes = {QStringLiteral("WelcomePage")};
    test::ScreenInventory shown;
    shown.pages = {QStringLiteral("StudentListPage"), QStringLiteral("DraftPage"), QStringLiteral("QWidget")};
    shown.dialogs = {QStringLiteral("kept_dialog"), QStringLiteral("twice_dialog")};
    EXPECT_EQ(test::coverageFaults(app, shown), (QStringList{QStringLiteral("page Drawer has no screen"),
                                                             QStringLiteral("page QWidget is on a screen but not "
                                                                            "among the app's"),
                                                             QStringLiteral("route WelcomePage has no screen")}));
    shown.pages.insert(QStringLiteral("Drawer"));
    shown.pages.remove(QStringLiteral("QWidget"));
    shown.routes = app.routes;
    EXPECT_TRUE(test::coverageFaults(app, shown).isEmpty());
}

// After every part (ctest runs the parts first): in each language at each
// size, the screens show every page, sign-in route and dialog of the app.
TEST(ScreenshotsTest, EveryPageRouteAndDialogHasAScreen)
{
    QStringList faults;
    test::ScreenInventory app = test::sourceInventory(QStringLiteral(CORVIDA_SOURCE_DIR "/src"), faults);
    {
        test::PageHarness harness;
        for (const auto &route : harness.pages().routes()) {
            app.routes.insert(authGatePageName(route.first));
        }
    }
    for (const ScreenRun &run : kRuns) {
        const test::ScreenInventory seen = recordedRun(run, faults);
        for (const QString &fault : test::coverageFaults(app, seen)) {
            faults << QStringLiteral("%1 %2x%3: %4")
                          .arg(QLatin1String(run.language))
                          .arg(run.size.width())
                          .arg(run.size.height())
                          .arg(fault);
        }
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
}

} // namespace
} // namespace corvida
