// Taking a course off a student's device: the sessions' saved speech clips
// go with the sessions, and no clip of a message that stays is touched; and
// the check made before a new session waits for the server only so long.

#include "services/sync/student_course_removal.h"

#include "db/app_database.h"
#include "services/device/settings_repository.h"
#include "common/async.h"
#include "services/client/marketplace_api_service.h"
#include "services/speech/message_audio.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvida {
namespace {

class StudentCourseRemovalTest : public ::testing::Test {
protected:
    std::shared_ptr<AppDatabase> db{AppDatabase::open()};
    AppSetting settings = SettingsRepository(*db).load();
    qint64 teacher = db->users().insert(
        {.username = QStringLiteral("tess"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    qint64 student = db->users().insert(
        {.username = QStringLiteral("sam"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("student")});
    qint64 other = db->users().insert(
        {.username = QStringLiteral("kim"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("student")});
    static constexpr qint64 kRemoteCourse = 41;
    qint64 algebra = linkedCourse(QStringLiteral("Algebra"), kRemoteCourse);
    qint64 geometry = linkedCourse(QStringLiteral("Geometry"), 42);

    qint64 linkedCourse(const QString &subject, qint64 remoteCourseId)
    {
        const qint64 id = db->createCourseVersion({.teacherId = teacher, .subject = subject});
        db->upsertCourseRemoteLink({.courseVersionId = id, .remoteCourseId = remoteCourseId});
        return id;
    }

    // A session of the student in the course with a spoken question and a
    // spoken reply, both clips saved; gives the clips' paths.
    QStringList spokenSession(qint64 studentId, qint64 courseVersionId)
    {
        db->assignStudent({.studentId = studentId, .courseVersionId = courseVersionId});
        const QDateTime at(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
        const qint64 session = db->chatSessions().insert({.studentId = studentId, .courseVersionId = courseVersionId,
                                                          .kpKey = QStringLiteral("1"), .startedAt = at});
        QStringList clips;
        for (const QString &role : {QStringLiteral("user"), QStringLiteral("assistant")}) {
            const qint64 id = db->chatMessages().insert(
                {.sessionId = session, .role = role, .content = QStringLiteral("spoken"), .createdAt = at});
            auto &messages = db->chatMessages();
            const std::optional<QString> path = messageAudioPath(*messages.selectFirst(messages.col.id == id), settings);
            EXPECT_TRUE(path.has_value()) << role.toStdString();
            if (!path) {
                continue;
            }
            QDir().mkpath(QFileInfo(*path).path());
            QFile file(*path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("ID3 clip");
            clips.append(*path);
        }
        return clips;
    }

    static QStringList existing(const QStringList &paths)
    {
        QStringList found;
        for (const QString &path : paths) {
            if (QFile::exists(path)) {
                found.append(path);
            }
        }
        return found;
    }
};

TEST_F(StudentCourseRemovalTest, TheRemovedSessionsSpeechClipsGoAndEveryOtherClipStays)
{
    const QStringList removed = spokenSession(student, algebra);
    const QStringList otherCourse = spokenSession(student, geometry);
    // Another student keeps the course, and with it the sessions there.
    const QStringList otherStudent = spokenSession(other, algebra);
    ASSERT_EQ(existing(removed + otherCourse + otherStudent).size(), 6);

    removeRemoteCourseFromStudent(*db, student, kRemoteCourse, CourseRemovalReason::courseDeleted);

    EXPECT_EQ(existing(removed), QStringList());
    EXPECT_EQ(existing(otherCourse), otherCourse);
    EXPECT_EQ(existing(otherStudent), otherStudent);
    EXPECT_TRUE(db->getCourseVersionById(algebra).has_value());
}

// Inside a caller's transaction the rows may still come back: a rolled-back
// removal finds its clips where they were.
TEST_F(StudentCourseRemovalTest, ARemovalInsideATransactionThatRollsBackKeepsTheClips)
{
    const QStringList clips = spokenSession(student, algebra);
    EXPECT_THROW(db->transaction([&] {
        removeRemoteCourseFromStudent(*db, student, kRemoteCourse, CourseRemovalReason::courseDeleted);
        throw std::runtime_error("the caller's later write failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(existing(clips), clips);
    EXPECT_EQ(db->chatMessages().select().size(), 2u);
}

// A connection that takes the request and answers only once let go.
class UnansweredClient : public ApiHttpClient {
public:
    explicit UnansweredClient(SharedResult<void> letGo) : m_letGo(std::move(letGo)) {}

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest) override
    {
        SharedResult<void> letGo = m_letGo;
        co_await letGo;
        throw FirstPartyTransportError(FirstPartyTransportError::Kind::Cancelled, QStringLiteral("let go"));
    }
    void close() override {}

private:
    SharedResult<void> m_letGo;
};

// Before a new session the student waits for the server's list of courses:
// a server that never answers keeps them waiting no longer than the limit,
// and the course stays, since only the server's list may take it away.
TEST_F(StudentCourseRemovalTest, TheCheckBeforeANewSessionWaitsForAnUnansweredServerOnlyUpToItsLimit)
{
    const qint64 signedIn = db->users().insert({.username = QStringLiteral("ana"), .pinHash = QStringLiteral("h"),
                                                .role = QStringLiteral("student"), .remoteUserId = 7});
    db->assignStudent({.studentId = signedIn, .courseVersionId = algebra});
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    storage.service->writeAuthTokens(QStringLiteral("tok-1"), QStringLiteral("ref-1"));
    SharedResult<void> letGo;
    MarketplaceApiService::Options options;
    options.baseUrl = QStringLiteral("http://127.0.0.1:9/");
    options.clientFactory = [letGo] { return std::make_shared<UnansweredClient>(letGo); };
    const auto api = std::make_shared<const MarketplaceApiService>(storage.service, options);

    QElapsedTimer elapsed;
    elapsed.start();
    const bool listed = test::run(
        confirmStudentCourseListed(api, db, signedIn, algebra, nullptr, std::chrono::milliseconds(200)));
    EXPECT_TRUE(listed);
    EXPECT_LT(elapsed.elapsed(), 5000);
    EXPECT_TRUE(db->getCourseVersionById(algebra).has_value());

    // The request the check stopped waiting for ends with its connection.
    letGo.setFinished();
    QElapsedTimer ending;
    ending.start();
    while (detachedTasksRunning() > 0 && ending.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(detachedTasksRunning(), 0);
}

} // namespace
} // namespace corvida
