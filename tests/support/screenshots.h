#pragma once

// Screens rendered by scripts/screenshots.sh (and checked to build by the
// screenshots test), each in English and in Chinese. A page registers its
// screens in a file of tests/screenshots/:
//
//   CORVIDA_SCREENSHOT(teacherHome, {
//       .name = QStringLiteral("teacher-home"),
//       .inApp = [](test::PageHarness &harness) -> QWidget * {
//           harness.navigator().push(new CourseVersionPage(harness.context(), 1));
//           return nullptr;                       // capture the whole window
//       },
//   });
//
// Files are "<name>-en.png" and "<name>-zh.png".

#include <QImage>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

namespace corvida {
class PageNavigator;
} // namespace corvida

namespace corvida::test {

class PageHarness;

struct Screenshot {
    QString name;
    // A screen inside the running app (the harness already speaks the
    // language): the widget to capture, or none for the whole window.
    std::function<QWidget *(PageHarness &harness)> inApp{};
    // A screen outside the app widget (the start-up screens): a new
    // top-level widget to capture, deleted afterwards.
    std::function<QWidget *()> standalone{};
};

bool registerScreenshot(Screenshot screenshot);
const std::vector<Screenshot> &registeredScreenshots();

// What is wrong with a rendered screen, one line each, none when it looks
// finished: an image that is blank apart from the app bar, and every visible
// label or button under `root` whose text does not fit its widget (elided
// texts excepted) or that sticks out at the side of what its parents show.
QStringList screenFaults(QWidget &root, const QImage &image);

// Pages, sign-in routes and page dialogs: those the app has, or those a run
// of screens showed.
struct ScreenInventory {
    QSet<QString> pages;   // page classes, without their namespace
    QSet<QString> routes;  // sign-in routes, by their page name
    QSet<QString> dialogs; // page dialogs, by name
};

// What the sources under `sourceDir` (the repository's src/) hold: every
// class of ui/ or app/ named "...Page" that no other such class derives
// from, every widget pushed on a page stack, and every dialog name
// literal. A dialog name given at two places is added to `faults`. Routes
// are not read here: AppPages lists them.
ScreenInventory sourceInventory(const QString &sourceDir, QStringList &faults);

// Adds what the window of `navigator` shows now to `shown`: the top page
// (when it is a class of the app), its route when it is the home page, and
// the open page dialogs.
void noteShown(ScreenInventory &shown, const PageNavigator &navigator);

// One line for each page, route or dialog of `app` that no screen showed,
// and for each one shown that `app` lacks (a page or dialog that the
// reading of the sources missed).
QStringList coverageFaults(const ScreenInventory &app, const ScreenInventory &shown);

} // namespace corvida::test

#define CORVIDA_SCREENSHOT(id, ...) \
    [[maybe_unused]] static const bool corvidaScreenshot_##id = ::corvida::test::registerScreenshot(__VA_ARGS__)
