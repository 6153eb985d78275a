#include "support/page_harness.h"

#include "app/app_pages.h"
#include "app/corvida_app.h"
#include "platform/linux_study_mode_platform_bridge.h"
#include "security/log_crypto_service.h"
#include "services/device/screen_lock_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/test_env.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"

#include "db/app_database.h"
#include "services/device/secure_storage_service.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <QApplication>
#include <QDir>

#include <stdexcept>

namespace corvida::test {

PageHarness::PageHarness()
    : PageHarness(Options{})
{
}

PageHarness::PageHarness(Options options)
    : m_server(std::move(options.server))
    , m_timers(std::make_shared<ManualPageTimers>())
    , m_folderPicker(std::make_shared<FakeFolderPicker>())
    , m_store(std::make_shared<MemoryProtectedStore>())
    , m_bridge(std::make_shared<FakeStudyModePlatformBridge>())
    , m_desktopBridge(options.desktopWindowBridge
                          ? std::make_shared<LinuxStudyModePlatformBridge>(
                                nullptr, QDBusConnection(QStringLiteral("corvida-no-bus")),
                                QDBusConnection(QStringLiteral("corvida-no-bus")))
                          : nullptr)
    , m_screenLock(m_desktopBridge ? std::make_unique<ScreenLockService>(m_desktopBridge)
                                   : std::make_unique<ScreenLockService>(m_bridge))
{
    // Several harnesses in one test (each screen of the screenshot test)
    // each start from an empty database.
    static int instances = 0;
    const QString folder = QDir(testRoot()).filePath(QStringLiteral("page-harness-%1").arg(++instances));
    QDir().mkpath(folder);
    AppServicesOptions servicesOptions;
    servicesOptions.protectedStore = m_store;
    servicesOptions.database.locateFile = [folder] { return QDir(folder).filePath(QStringLiteral("corvida.db")); };
    servicesOptions.audioPlayerFactory = m_audio.factory();
    servicesOptions.audioRecorderFactory = [this]() -> std::unique_ptr<AudioRecorder> {
        auto microphone = std::make_unique<FakeAudioRecorder>();
        m_microphone = microphone.get();
        return microphone;
    };
    // Every first-party client talks to the in-process server, those the
    // services build at start-up (the sync services') too.
    if (options.holdingRelay) {
        m_relay = std::make_unique<HoldingRelay>(quint16(m_server.port()));
    }
    const QString serverUrl = m_relay ? m_relay->baseUrl() : m_server.baseUrl();
    qputenv("CORVIDA_SERVER_URL", serverUrl.toUtf8());
    // The settings row is made from these on the first load.
    const QString llmUrl = m_llm.baseUrl(QStringLiteral("/v1"));
    qputenv("OPENAI_BASE_URL", llmUrl.toUtf8());
    qputenv("OPENAI_MODEL", "test-model");
    m_services = run(AppServices::create(std::move(servicesOptions)));
    qunsetenv("OPENAI_BASE_URL");
    qunsetenv("OPENAI_MODEL");
    m_services->secureStorage->writeApiKeyForBaseUrl(llmUrl, QStringLiteral("test-key"));

    m_lifecycle = new FakeAppLifecycle();
    CorvidaAppOptions appOptions;
    appOptions.screenLock = m_screenLock.get();
    appOptions.systemLanguages = [languages = options.systemLanguages] { return languages; };
    appOptions.auth.baseUrl = serverUrl;
    appOptions.auth.clientFactory = options.signInConnections;
    appOptions.environment =
        PageEnvironment{.timers = m_timers, .lifecycle = m_lifecycle, .folderPicker = m_folderPicker};
    m_app = std::make_unique<CorvidaApp>(m_services, std::move(appOptions));
    m_lifecycle->setParent(m_app.get());
    m_app->resize(options.windowSize);
    if (m_desktopBridge) {
        m_desktopBridge->setWindow(m_app.get());
    }
    m_app->show();
    // The settings controller's first load is queued.
    waitUntil([this] { return !context().settings->isLoading(); });
    settle();
}

PageHarness::~PageHarness()
{
    close();
}

bool PageHarness::close(int timeoutMs)
{
    if (m_closed) {
        return true;
    }
    m_closed = true;
    m_app.reset();
    // With the pages gone nobody waits for the provider's held answers: a
    // request left on one (speech being prepared) would otherwise run to its
    // own deadline.
    m_llm.releaseSilent();
    if (m_relay) {
        m_relay->release();
    }
    settle();
    // Requests the pages sent before they went are answered by the server
    // of this harness; their coroutines end now, not in a later test.
    const bool drained = drainDetachedTasks(timeoutMs);
    settle();
    qunsetenv("CORVIDA_SERVER_URL");
    // A sign-in unlocked the process-wide log key; the next test starts
    // signed out.
    LogCryptoService::instance().clear();
    return drained;
}

AppContext &PageHarness::context()
{
    return *m_app->context();
}

PageNavigator &PageHarness::navigator()
{
    return *m_app->navigator();
}

AppPages &PageHarness::pages()
{
    return m_app->pages();
}

void PageHarness::signIn(const QString &username, const QString &password)
{
    AuthController &auth = *context().auth;
    const bool signedIn = run(auth.login(username, password));
    if (!signedIn) {
        throw std::runtime_error("sign-in failed: " + auth.lastError().value_or(QString()).toStdString());
    }
    settle();
}

std::optional<User> PageHarness::currentUser()
{
    return context().auth->currentUser();
}

PageHarness::SeededEnrollment PageHarness::seedEnrollment(const SeededAccount &teacher, const SeededAccount &student,
                                                          const QString &subject)
{
    SeededEnrollment seeded;
    seeded.courseId = m_server.seedCourse(teacher.userId, {.subject = subject});
    const HttpAnswer asked = m_server.post("/api/enrollment-requests",
                                           Json{{"course_id", seeded.courseId}, {"message", ""}}, student.accessToken);
    if (asked.status != 200 && asked.status != 201) {
        throw std::runtime_error("enrollment request failed: " + asked.body);
    }
    const HttpAnswer pending = m_server.get("/api/teacher/enrollment-requests", teacher.accessToken);
    qint64 requestId = 0;
    for (const Json &row : pending.json) {
        if (row.value("course_id", qint64(0)) == seeded.courseId) {
            requestId = row.value("request_id", qint64(0));
        }
    }
    const HttpAnswer approved = m_server.post(
        "/api/teacher/enrollment-requests/" + std::to_string(requestId) + "/approve", Json::object(), teacher.accessToken);
    if (approved.status != 200) {
        throw std::runtime_error("enrollment approval failed: " + approved.body);
    }
    const HttpAnswer enrollments = m_server.get("/api/enrollments", student.accessToken);
    for (const Json &row : enrollments.json) {
        if (row.value("course_id", qint64(0)) == seeded.courseId) {
            seeded.enrollmentId = row.value("enrollment_id", qint64(0));
        }
    }
    if (seeded.enrollmentId == 0) {
        throw std::runtime_error("no enrollment after approval: " + enrollments.body);
    }
    return seeded;
}

qint64 PageHarness::seedLocalCourse(const LocalCourse &course)
{
    AppDatabase &database = *m_services->database;
    qint64 teacherId = course.teacherId;
    if (teacherId == 0) {
        teacherId = database.createUser({.username = QStringLiteral("teacher_of_") + course.subject,
                                         .pinHash = QStringLiteral("0"),
                                         .role = QStringLiteral("teacher")});
    }
    const qint64 id = database.createCourseVersion({.teacherId = teacherId,
                                                    .subject = course.subject,
                                                    .textbookText = course.outline,
                                                    .sourcePath = course.sourcePath});
    database.assignStudent({.studentId = course.studentId, .courseVersionId = id});
    if (course.remoteCourseId) {
        database.upsertCourseRemoteLink({.courseVersionId = id, .remoteCourseId = *course.remoteCourseId});
    }
    return id;
}

QWidget *PageHarness::windowWidget()
{
    return m_app.get();
}

bool PageHarness::click(const QString &objectName)
{
    for (QAbstractButton *button : windowWidget()->findChildren<QAbstractButton *>(objectName)) {
        if (button->isVisible() && button->isEnabled()) {
            button->click();
            settle();
            return true;
        }
    }
    return false;
}

PageDialog *PageHarness::dialog()
{
    const QList<PageDialog *> open = PageDialog::openDialogs(windowWidget());
    return open.isEmpty() ? nullptr : open.last();
}

bool PageHarness::waitForDialog(int timeoutMs)
{
    return waitUntil([this] { return dialog() != nullptr; }, timeoutMs);
}

QString PageHarness::waitForDialogText(const QString &name, int timeoutMs)
{
    if (!waitUntil([&] { return dialog() && dialog()->objectName() == name; }, timeoutMs)) {
        return QStringLiteral("<no dialog>");
    }
    QStringList texts;
    for (QLabel *label : dialog()->findChildren<QLabel *>()) {
        texts.append(label->text());
    }
    return texts.join(QLatin1Char('|'));
}

bool PageHarness::typeInDialog(const QString &text)
{
    PageDialog *top = dialog();
    if (auto *lines = top ? top->findChild<QPlainTextEdit *>(QStringLiteral("dialog_text_field")) : nullptr) {
        lines->setPlainText(text);
        return true;
    }
    auto *field = top ? top->findChild<QLineEdit *>(QStringLiteral("dialog_text_field")) : nullptr;
    if (!field) {
        return false;
    }
    field->setText(text);
    return true;
}

bool PageHarness::answerDialog(const QString &buttonName)
{
    PageDialog *top = dialog();
    auto *button = top ? top->findChild<QAbstractButton *>(buttonName) : nullptr;
    if (!button || !button->isEnabled()) {
        return false;
    }
    button->click();
    settle();
    return true;
}

void PageHarness::setLanguage(const std::optional<QString> &code)
{
    context().settings->updateLocale(code);
    settle();
}

void PageHarness::settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

QImage PageHarness::grab()
{
    settle();
    return m_app->grab().toImage();
}

} // namespace corvida::test
