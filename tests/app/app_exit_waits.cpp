#include "app/app_exit_waits.h"

#include "db/app_database.h"
#include "state/auth_controller.h"
#include "support/course_folders.h"
#include "support/started_app.h"
#include "support/test_env.h"
#include "ui/pages/api_settings_tab.h"
#include "ui/pages/marketplace_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/student_home_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/persistent_message_card.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace corvida::test {

namespace {

constexpr int kPatienceMs = 30000;

// The child of `parent` of that name and type that is shown: a page drawn
// again keeps the widgets it replaced, hidden, until they are deleted later.
template <typename T>
T *shown(QWidget *parent, const QString &name)
{
    for (T *child : parent->findChildren<T *>(name)) {
        if (child->isVisibleTo(parent)) {
            return child;
        }
    }
    return nullptr;
}

// The same, once there is one.
template <typename T>
T *shownChild(QWidget *parent, const QString &name)
{
    T *child = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (child = shown<T>(parent, name)) != nullptr; }, kPatienceMs))
        << name.toStdString();
    return child;
}

// The button of that name in `parent`, once a user can press it.
QAbstractButton *pressableButton(QWidget *parent, const QString &name)
{
    QAbstractButton *button = nullptr;
    const bool ready = waitUntil(
        [&] {
            button = shown<QAbstractButton>(parent, name);
            return button && button->isEnabled();
        },
        kPatienceMs);
    EXPECT_TRUE(ready) << name.toStdString() << " can be pressed";
    return ready ? button : nullptr;
}

void press(QWidget *parent, const QString &name)
{
    QAbstractButton *button = pressableButton(parent, name);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

// The relay holds every request from here on; the button is pressed and one
// of the requests it sends waits at the relay.
void holdThenPress(StartedApp &started, QWidget *parent, const QString &name)
{
    QAbstractButton *button = pressableButton(parent, name);
    ASSERT_NE(button, nullptr);
    started.relay->hold();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return started.relay->holdsARequest(); }, kPatienceMs))
        << "no request of " << name.toStdString() << " came to the relay";
}

// The page dialog of that name, once it is open over `page`'s window.
PageDialog *openDialog(QWidget *page, const QString &name)
{
    PageDialog *found = nullptr;
    const bool open = waitUntil(
        [&] {
            for (PageDialog *dialog : PageDialog::openDialogs(page->window())) {
                if (dialog->objectName() == name) {
                    found = dialog;
                }
            }
            return found != nullptr;
        },
        kPatienceMs);
    EXPECT_TRUE(open) << name.toStdString() << " opened";
    return found;
}

// Presses the button of that name in `parent`, which asks in the dialog of
// that name over `page` to go on; holds every request from here on and
// confirms, and one of the requests the confirmation sends waits at the
// relay.
void confirmWhileHolding(StartedApp &started, QWidget *page, QWidget *parent, const QString &button,
                         const QString &dialogName)
{
    press(parent, button);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    PageDialog *dialog = openDialog(page, dialogName);
    ASSERT_NE(dialog, nullptr);
    holdThenPress(started, dialog, QStringLiteral("dialog_confirm_button"));
}

// A version of the student's course on the server, uploaded by its teacher.
void publishTheCourse(StartedApp &started)
{
    const QString folder = writeCourseFolder(QStringLiteral("courses/maths_published"),
                                             QStringLiteral("1 Numbers\n1.1 (Fractions)\n"));
    ASSERT_GT(uploadCourseFolder(started.server, started.teacher, started.remoteCourse, folder), 0);
}

// The page on top of the navigator, once it is a T.
template <typename T>
T *topPage(StartedApp &started)
{
    T *page = nullptr;
    EXPECT_TRUE(waitUntil(
        [&] { return (page = qobject_cast<T *>(started.context->navigator->top())) != nullptr; }, kPatienceMs))
        << T::staticMetaObject.className() << " on top";
    return page;
}

// The student's home, on top as the started application leaves it, once
// the refresh that follows its login sync has sent its last request: none of
// that refresh's is left to meet a relay that holds.
StudentHomePage *studentHome(StartedApp &started)
{
    auto *home = qobject_cast<StudentHomePage *>(started.context->navigator->home());
    EXPECT_NE(home, nullptr);
    EXPECT_EQ(started.context->navigator->top(), home);
    const bool refreshed = waitUntil(
        [&] { return started.server.requestCount("GET", "/api/enrollments/quit-requests") > 0; }, kPatienceMs);
    EXPECT_TRUE(refreshed) << "the student's status refreshed after the login sync";
    return refreshed ? home : nullptr;
}

// Signs the student out and the teacher in, through the application's
// sign-in controller; the teacher's home once its login sync has ended (it
// fails: no local course holds the student's enrollment in the teacher's
// course, which nothing here needs) and the refresh of the teacher's server
// courses has come back.
TeacherHomePage *signInTheTeacher(StartedApp &started)
{
    AppContext &context = *started.context;
    if (!studentHome(started)) {
        return nullptr;
    }
    run(context.auth->logout());
    const bool signedIn = run(context.auth->login(started.teacher.username, started.teacher.password));
    EXPECT_TRUE(signedIn) << context.auth->lastError().value_or(QString()).toStdString();
    TeacherHomePage *home = nullptr;
    const bool synced = waitUntil(
        [&] {
            home = qobject_cast<TeacherHomePage *>(context.navigator->home());
            return home && home->syncCycle()->started() && !home->syncCycle()->busy() && !home->serverCourses().empty();
        },
        kPatienceMs);
    EXPECT_TRUE(synced) << "the teacher's home synced and refreshed";
    return synced ? home : nullptr;
}

} // namespace

void startASyncThatWaits(StartedApp &started)
{
    StudentHomePage *home = studentHome(started);
    ASSERT_NE(home, nullptr);
    confirmWhileHolding(started, home, home, QStringLiteral("take_server_copy_button"),
                        QStringLiteral("take_server_copy_dialog"));
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(home->syncCycle()->busy());
}

void startACourseDownloadThatWaits(StartedApp &started)
{
    StudentHomePage *home = studentHome(started);
    ASSERT_NE(home, nullptr);
    publishTheCourse(started);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    press(home, QStringLiteral("marketplace_button"));
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    auto *marketplace = topPage<MarketplacePage>(started);
    ASSERT_NE(marketplace, nullptr);
    // The card says "Enrolled." once the student's enrollments have come:
    // before that its button asks for an enrollment.
    const QString status = QStringLiteral("course_status_%1").arg(started.remoteCourse);
    ASSERT_TRUE(waitUntil([&] { return !marketplace->isLoading() && shown<QWidget>(marketplace, status); },
                          kPatienceMs));
    const QString action = QStringLiteral("course_action_%1").arg(started.remoteCourse);
    holdThenPress(started, marketplace, action);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    // "Downloading...": the card is drawn again with its button disabled.
    QAbstractButton *downloading = shown<QAbstractButton>(marketplace, action);
    ASSERT_NE(downloading, nullptr);
    ASSERT_FALSE(downloading->isEnabled());
}

void startABundleUploadThatWaits(StartedApp &started)
{
    TeacherHomePage *home = signInTheTeacher(started);
    ASSERT_NE(home, nullptr);
    // The server's latest version differs from the folder, so the upload
    // asks to confirm the differences once every request before its own has
    // been answered.
    publishTheCourse(started);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    const QString outline = QStringLiteral("1 Numbers\n1.1 (Fractions)\n1.2 (Decimals)\n");
    const qint64 course = started.context->database().createCourseVersion(
        {.teacherId = started.context->auth->currentUser()->id,
         .subject = QStringLiteral("Maths"),
         .textbookText = outline,
         .sourcePath = writeCourseFolder(QStringLiteral("courses/maths"), outline)});
    auto *tile = shownChild<QWidget>(home, QStringLiteral("course_tile_%1").arg(course));
    ASSERT_NE(tile, nullptr);
    confirmWhileHolding(started, home, tile, QStringLiteral("upload_bundle_button"),
                        QStringLiteral("course_upload_dialog"));
}

void startAModelListThatWaits(StartedApp &started)
{
    FakeLlmProvider &provider = started.provider;
    provider.enqueueFor("/v1/models", FakeHttpResponse::silence());
    // A provider of one's own is offered through the environment. Left set:
    // the settings page asks for its providers at every refresh, and the
    // process is the quit's own.
    qputenv("OPENAI_BASE_URL", provider.baseUrl(QStringLiteral("/v1")).toUtf8());
    StudentHomePage *home = studentHome(started);
    ASSERT_NE(home, nullptr);
    press(home, QStringLiteral("settings_button"));
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    auto *settings = topPage<SettingsPage>(started);
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(waitUntil([&] { return settings->row() != nullptr; }, kPatienceMs));
    auto *apis = settings->findChild<ApiSettingsTab *>(QStringLiteral("api_settings_tab"));
    ASSERT_NE(apis, nullptr);
    QTabBar *tabs = settings->tabs()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(settings->tabs()->indexOf(apis)).center());
    ASSERT_EQ(settings->tabs()->currentWidget(), apis);

    auto *providers = apis->findChild<QComboBox *>(QStringLiteral("provider_dropdown"));
    ASSERT_NE(providers, nullptr);
    const int own = providers->findData(QStringLiteral("env"));
    ASSERT_GE(own, 0);
    providers->setCurrentIndex(own);
    emit providers->activated(own);
    // The key kept for that provider's address is read into the field.
    auto *key = apis->findChild<QLineEdit *>(QStringLiteral("api_key_field"));
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !key->text().isEmpty(); }, kPatienceMs));

    const std::size_t asked = provider.requestCount();
    press(apis, QStringLiteral("test_api_key_button"));
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(provider.waitForRequests(asked + 1, kPatienceMs));
    EXPECT_EQ(provider.requests().back().path, "/v1/models");
    // The test runs while its button is disabled.
    ASSERT_FALSE(apis->findChild<QAbstractButton *>(QStringLiteral("test_api_key_button"))->isEnabled());
}

} // namespace corvida::test
