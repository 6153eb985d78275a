#include "services/course/course_service.h"

#include "common/errors.h"
#include "services/course/course_artifact_service.h"
#include "services/course_fixture.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QTimer>

using namespace corvida;
using corvida::test::makeCourse;
using corvida::test::writeFile;

namespace {

class CourseApply : public test::CourseServiceFixture {
protected:
    // Every statement that is not a read.
    QStringList writes;

    void recordWrites()
    {
        db->setStatementObserver([this](const QString &sql) {
            if (!sql.trimmed().startsWith(QStringLiteral("SELECT"), Qt::CaseInsensitive)) {
                writes.append(sql);
            }
        });
    }

    qint64 totalRows()
    {
        qint64 total = 0;
        for (const char *table : {"course_versions", "course_nodes", "course_edges", "progress_entries",
                                  "chat_sessions", "chat_messages", "llm_calls"}) {
            total += count(QString::fromLatin1(table));
        }
        return total;
    }

    // The whole course state of a version as one comparable text.
    QString snapshot(qint64 versionId)
    {
        QStringList parts;
        const auto version = db->courseVersions().selectFirst(db->courseVersions().col.id == versionId);
        parts << (version ? version->treeGenStatus + u'|' + version->textbookText + u'|' +
                                QString::number(version->granularity)
                          : QStringLiteral("no version"));
        parts << nodeKeys(versionId).join(u',');
        auto &edges = db->courseEdges();
        for (const CourseEdge &edge : edges.select(edges.col.courseVersionId == versionId, {edges.col.id.asc()})) {
            parts << edge.fromKpKey + QStringLiteral("->") + edge.toKpKey;
        }
        parts << sessionKeys(versionId).join(u',') << progressKeys(versionId).join(u',');
        auto &progress = db->progressEntries();
        for (const ProgressEntry &p : progress.select(progress.col.courseVersionId == versionId, {progress.col.id.asc()})) {
            parts << QStringLiteral("%1:%2:%3").arg(p.kpKey).arg(p.litPercent).arg(p.questionLevel.value_or("-"));
        }
        parts << QString::number(count("chat_messages")) << QString::number(count("llm_calls"));
        return parts.join(u'\n');
    }
};

} // namespace

TEST_F(CourseApply, NewCourseGetsVersionNodesInIdOrderAndParentEdges)
{
    const QString outline = "2 B (Y2)\n1 A\n1.10 J\n1.2 (Leaf, extra)\n1.1 I\n10 Z";
    const QString folder = makeCourse("Algebra", outline, {"1", "1.1", "1.2", "1.10", "2", "10"});
    const auto preview = service.previewCourseLoad(std::nullopt, folder);
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();

    const CourseLoadResult result = test::run(service.applyCourseLoad(CourseReloadMode::fresh, preview, 42, false));
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.message, "Course loaded.");
    ASSERT_TRUE(result.courseVersion.has_value());
    const CourseVersion &version = *result.courseVersion;
    EXPECT_EQ(version.teacherId, 42);
    EXPECT_EQ(version.subject, "Algebra");
    EXPECT_EQ(version.sourcePath, folder);
    EXPECT_EQ(version.granularity, 2);
    EXPECT_EQ(version.textbookText, outline);
    EXPECT_EQ(version.treeGenStatus, "loaded");
    EXPECT_TRUE(version.treeGenValid);
    EXPECT_EQ(version.treeGenRawResponse, std::nullopt);
    EXPECT_EQ(version.treeGenParseError, std::nullopt);
    EXPECT_TRUE(version.updatedAt.has_value());

    auto &nodes = db->courseNodes();
    const auto rows = nodes.select(nodes.col.courseVersionId == version.id, {nodes.col.orderIndex.asc()});
    QStringList keys;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].orderIndex, qint64(i));
        keys << rows[i].kpKey;
    }
    EXPECT_EQ(keys, QStringList({"1", "1.1", "1.2", "1.10", "2", "10"}));
    EXPECT_EQ(rows[2].title, "Leaf");
    EXPECT_EQ(rows[2].description, "1.2 (Leaf, extra)");
    EXPECT_EQ(rows[4].title, "B");

    auto &edges = db->courseEdges();
    QStringList links;
    for (const CourseEdge &edge : edges.select(edges.col.courseVersionId == version.id, {edges.col.id.asc()})) {
        links << edge.fromKpKey + QStringLiteral("->") + edge.toKpKey;
    }
    EXPECT_EQ(links, QStringList({"1->1.1", "1->1.2", "1->1.10"}));
}

TEST_F(CourseApply, OverrideDropsRemovedIdsWithSessionsMessagesAndLlmCallsButKeepsViewState)
{
    const qint64 version = loadOutline("1 A\n1.1 B\n2 C\n2.1 (D)\n3 E");
    const qint64 other = loadOutline("2 Other course");
    const qint64 keptSession = addSession(version, "1.1");
    addSession(version, "2");
    addSession(version, "2.1", 11);
    addSession(other, "2");
    addProgress(version, "__view_state__", {.litPercent = 7, .questionLevel = QStringLiteral("{\"zoom\":2}")});
    addProgress(version, "2", {.litPercent = 100, .hardPassedCount = 1});
    addProgress(version, "1.1", {.litPercent = 50, .easyPassedCount = 1});
    addProgress(other, "2", {.litPercent = 40});

    const auto preview = service.previewCourseLoadFromContents("1 A\n1.1 B\n3 E\n4 F", std::nullopt, version, "/c");
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();
    ASSERT_EQ(preview.removedEntries.size(), 2);
    EXPECT_EQ(preview.removedEntries[0].sessionCount, 1);

    const auto result = test::run(service.applyCourseLoad(CourseReloadMode::override, preview, kTeacher, false));
    ASSERT_TRUE(result.ok) << result.message.toStdString();

    EXPECT_EQ(nodeKeys(version), QStringList({"1", "1.1", "3", "4"}));
    EXPECT_EQ(sessionKeys(version), QStringList{"1.1"});
    EXPECT_EQ(sessionKeys(other), QStringList{"2"});
    // Only the kept session's and the other course's message and call are left.
    auto &messages = db->chatMessages();
    auto &calls = db->llmCalls();
    EXPECT_EQ(messages.select(messages.col.sessionId == keptSession).size(), 1u);
    EXPECT_EQ(count("chat_messages"), 2);
    EXPECT_EQ(calls.select(calls.col.sessionId == keptSession).size(), 1u);
    EXPECT_EQ(count("llm_calls"), 2);

    EXPECT_EQ(progressKeys(version), QStringList({"1.1", "__view_state__"}));
    const auto viewState = progressOf(version, "__view_state__");
    EXPECT_EQ(viewState->litPercent, 7);
    EXPECT_EQ(viewState->questionLevel, "{\"zoom\":2}");
    EXPECT_EQ(progressOf(version, "1.1")->litPercent, 33);
    EXPECT_EQ(progressOf(other, "2")->litPercent, 40);
}

TEST_F(CourseApply, OverrideRewritesKeptProgressWithDerivedPercent)
{
    struct Case {
        const char *kp;
        qint64 storedPercent, easy, medium, hard;
        qint64 expectedPercent;
    };
    const Case cases[] = {
        {"1", 50, 1, 0, 0, 33},  {"2", 120, 0, 0, 0, 100}, {"3", -5, 0, 0, 0, 0},
        {"4", 10, 3, 2, 0, 66},  {"5", 0, 0, 1, 4, 100},   {"6", 45, 0, 0, 0, 45},
    };
    const qint64 version = loadOutline("1 A\n2 B\n3 C\n4 D\n5 E\n6 F");
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    for (const Case &c : cases) {
        addProgress(version, c.kp,
                    {.lit = true,
                     .litPercent = c.storedPercent,
                     .questionLevel = QStringLiteral("hard"),
                     .easyPassedCount = c.easy,
                     .mediumPassedCount = c.medium,
                     .hardPassedCount = c.hard,
                     .summaryText = QStringLiteral("summary"),
                     .summaryValid = true,
                     .updatedAt = stamp});
    }
    ASSERT_TRUE(reload(version, "1 A\n2 B\n3 C\n4 D\n5 E\n6 F", CourseReloadMode::override).ok);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kp);
        const auto row = progressOf(version, c.kp);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->litPercent, c.expectedPercent);
        EXPECT_EQ(row->questionLevel, std::nullopt);
        EXPECT_TRUE(row->lit);
        EXPECT_EQ(row->easyPassedCount, c.easy);
        EXPECT_EQ(row->mediumPassedCount, c.medium);
        EXPECT_EQ(row->hardPassedCount, c.hard);
        EXPECT_EQ(row->summaryText, "summary");
        EXPECT_EQ(row->summaryValid, true);
        EXPECT_EQ(row->updatedAt, stamp);
    }
}

TEST_F(CourseApply, KeptIdMapThatFoldsIdsMergesProgressAndMovesSessions)
{
    const qint64 version = loadOutline("1 A\n2 B\n3 C");
    const QDateTime older = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const QDateTime newer = older.addSecs(60);
    addProgress(version, "1", {.lit = true, .litPercent = 20, .easyPassedCount = 2, .summaryText = QStringLiteral("old"),
                               .updatedAt = older});
    addProgress(version, "2", {.lit = false, .litPercent = 90, .easyPassedCount = 1, .summaryText = QStringLiteral("new"),
                               .summaryValid = true, .updatedAt = newer});
    addProgress(version, "3", {.litPercent = 80, .mediumPassedCount = 1, .updatedAt = newer});
    addProgress(version, "2", {.litPercent = 5, .updatedAt = older}, 11);
    const qint64 movedSession = addSession(version, "2");

    CourseLoadPreview preview = service.previewCourseLoadFromContents("1 A\n2 B\n3 C", std::nullopt, version, "/c");
    ASSERT_TRUE(preview.ok);
    preview.keptIdMap = {{"1", "1"}, {"2", "1"}, {"3", "3"}};
    ASSERT_TRUE(test::run(service.applyCourseLoad(CourseReloadMode::override, preview, kTeacher, false)).ok);

    EXPECT_EQ(progressKeys(version), QStringList({"1", "1", "3"}));
    const auto merged = progressOf(version, "1");
    EXPECT_TRUE(merged->lit);
    EXPECT_EQ(merged->easyPassedCount, 2);
    EXPECT_EQ(merged->litPercent, 33);
    EXPECT_EQ(merged->summaryText, "new");
    EXPECT_EQ(merged->summaryValid, true);
    EXPECT_EQ(merged->updatedAt, newer);
    EXPECT_EQ(progressOf(version, "1", 11)->litPercent, 5);
    EXPECT_EQ(progressOf(version, "3")->litPercent, 66);
    auto &sessions = db->chatSessions();
    EXPECT_EQ(sessions.selectFirst(sessions.col.id == movedSession)->kpKey, "1");
}

TEST_F(CourseApply, WipeDeletesEveryProgressRowButNoSession)
{
    const qint64 version = loadOutline("1 A\n2 B");
    addSession(version, "1");
    addSession(version, "2");
    addProgress(version, "__view_state__", {.litPercent = 0});
    addProgress(version, "1", {.litPercent = 30});
    addProgress(version, "2", {.litPercent = 30}, 11);

    ASSERT_TRUE(reload(version, "1 A\n3 C", CourseReloadMode::wipe).ok);
    EXPECT_EQ(nodeKeys(version), QStringList({"1", "3"}));
    EXPECT_TRUE(progressKeys(version).isEmpty());
    EXPECT_EQ(sessionKeys(version), QStringList({"1", "2"}));
    EXPECT_EQ(count("chat_messages"), 2);
    EXPECT_EQ(count("llm_calls"), 2);
}

TEST_F(CourseApply, FreshReplacesNodesAndEdgesOnly)
{
    const qint64 version = loadOutline("1 A\n1.1 B\n2 C");
    addSession(version, "1.1");
    addProgress(version, "__view_state__", {.litPercent = 0});
    addProgress(version, "1.1", {.litPercent = 50, .questionLevel = QStringLiteral("easy"), .easyPassedCount = 1});

    ASSERT_TRUE(reload(version, "2 C\n2.1 D", CourseReloadMode::fresh).ok);
    EXPECT_EQ(nodeKeys(version), QStringList({"2", "2.1"}));
    EXPECT_EQ(count("course_edges"), 1);
    EXPECT_EQ(sessionKeys(version), QStringList{"1.1"});
    EXPECT_EQ(progressKeys(version), QStringList({"1.1", "__view_state__"}));
    EXPECT_EQ(progressOf(version, "1.1")->litPercent, 50);
    EXPECT_EQ(progressOf(version, "1.1")->questionLevel, "easy");
    // The stored subject is kept; the new outline and folder are recorded.
    const auto row = db->courseVersions().selectFirst(db->courseVersions().col.id == version);
    EXPECT_EQ(row->subject, "Course");
    EXPECT_EQ(row->textbookText, "2 C\n2.1 D");
    EXPECT_EQ(row->granularity, 2);
}

TEST_F(CourseApply, UnusablePreviewGivesItsMessageAndWritesNothing)
{
    recordWrites();
    const auto failed = service.previewCourseLoadFromContents("garbage\n1.1 orphan", std::nullopt, std::nullopt, "/c");
    ASSERT_FALSE(failed.ok);
    auto result = test::run(service.applyCourseLoad(CourseReloadMode::fresh, failed, kTeacher, true));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, failed.message);
    EXPECT_FALSE(result.courseVersion.has_value());

    result = test::run(service.applyCourseLoad(CourseReloadMode::fresh, CourseLoadPreview::failure(""), kTeacher));
    EXPECT_EQ(result.message, "Course preview missing required data.");

    CourseLoadPreview partial = service.previewCourseLoadFromContents("1 A", std::nullopt, std::nullopt, "/c");
    partial.depth.reset();
    result = test::run(service.applyCourseLoad(CourseReloadMode::fresh, partial, kTeacher));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Course preview missing required data.");

    EXPECT_TRUE(writes.isEmpty()) << writes.join(u'\n').toStdString();
    EXPECT_EQ(totalRows(), 0);
}

TEST_F(CourseApply, VanishedVersionFailsWithoutWriting)
{
    const qint64 version = loadOutline("1 A");
    const auto preview = service.previewCourseLoadFromContents("1 A\n2 B", std::nullopt, version, "/c");
    ASSERT_TRUE(preview.ok);
    db->courseVersions().deleteWhere(db->courseVersions().col.id == version);
    recordWrites();
    const auto result = test::run(service.applyCourseLoad(CourseReloadMode::override, preview, kTeacher, false));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, QStringLiteral("Course version not found: %1").arg(version));
    EXPECT_TRUE(writes.isEmpty()) << writes.join(u'\n').toStdString();
}

TEST_F(CourseApply, FailureInsideTheTransactionRollsEveryStepBack)
{
    const qint64 version = loadOutline("1 A\n1.1 B\n2 C");
    addSession(version, "2");
    addSession(version, "1.1");
    addProgress(version, "__view_state__", {.litPercent = 0});
    addProgress(version, "1.1", {.litPercent = 50, .questionLevel = QStringLiteral("easy"), .easyPassedCount = 1});
    addProgress(version, "2", {.litPercent = 10});
    const QString before = snapshot(version);

    // The last write of an override (the merged progress) fails.
    db->execute(QStringLiteral("CREATE TRIGGER fail_progress BEFORE INSERT ON progress_entries "
                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    const auto preview = service.previewCourseLoadFromContents("1 A\n1.1 B\n3 D", std::nullopt, version, "/c");
    ASSERT_TRUE(preview.ok);
    EXPECT_ANY_THROW(test::run(service.applyCourseLoad(CourseReloadMode::override, preview, kTeacher, false)));
    EXPECT_FALSE(db->inTransaction());
    EXPECT_EQ(snapshot(version), before);

    // A new course: the version made before the transaction stays, pending and empty.
    db->execute(QStringLiteral("CREATE TRIGGER fail_edges BEFORE INSERT ON course_edges "
                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    const auto fresh = service.previewCourseLoadFromContents("5 E\n5.1 F", "New", std::nullopt, "/c");
    EXPECT_ANY_THROW(test::run(service.applyCourseLoad(CourseReloadMode::fresh, fresh, kTeacher, false)));
    auto &versions = db->courseVersions();
    const auto created = versions.selectFirst(versions.col.subject == QStringLiteral("New"));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->treeGenStatus, "pending");
    EXPECT_FALSE(created->treeGenValid);
    EXPECT_TRUE(nodeKeys(created->id).isEmpty());
}

TEST_F(CourseApply, ArtifactRebuildRunsAfterCommitAndItsFailureReachesTheCaller)
{
    QList<std::pair<qint64, QString>> calls;
    QStringList nodesSeenByRebuild;
    CourseService withCache(*db, [&](qint64 versionId, QString folder) -> QCoro::Task<void> {
        calls.append({versionId, folder});
        nodesSeenByRebuild = nodeKeys(versionId);
        EXPECT_FALSE(db->inTransaction());
        // Let the event loop run, as a real rebuild would.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(1);
        co_await timer;
        if (!QFileInfo(folder).isDir()) {
            throw StateError("Course folder not found: " + folder);
        }
    });
    const QString folder = makeCourse("Geometry", "1 Lines\n2 Angles", {"1", "2"});

    const auto loaded = test::run(withCache.loadCourseFromFolder(std::nullopt, std::nullopt, folder, kTeacher));
    ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].first, loaded.courseVersion->id);
    EXPECT_EQ(calls[0].second, folder);
    EXPECT_EQ(nodesSeenByRebuild, QStringList({"1", "2"}));

    // Not asked to rebuild: the cache is left alone.
    const auto preview = withCache.previewCourseLoad(loaded.courseVersion->id, folder);
    ASSERT_TRUE(test::run(withCache.applyCourseLoad(CourseReloadMode::fresh, preview, kTeacher, false)).ok);
    EXPECT_EQ(calls.size(), 1);

    // The folder disappears after the preview: the database already holds the
    // new outline when the rebuild fails.
    writeFile(folder + "/contents.txt", "1 Lines\n2 Angles\n3 Circles");
    writeFile(folder + "/3_lecture.txt", "circles");
    const auto grown = withCache.previewCourseLoad(loaded.courseVersion->id, folder);
    ASSERT_TRUE(grown.ok) << grown.message.toStdString();
    QDir(folder).removeRecursively();
    try {
        test::run(withCache.applyCourseLoad(CourseReloadMode::override, grown, kTeacher));
        FAIL() << "expected the rebuild to fail";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), "Course folder not found: " + folder);
    }
    EXPECT_EQ(nodeKeys(loaded.courseVersion->id), QStringList({"1", "2", "3"}));
}

TEST_F(CourseApply, LoadFromFolderUsesFreshForNewAndOverrideForExistingCourses)
{
    CourseService withCache(*db, [](qint64, QString) -> QCoro::Task<void> { co_return; });
    const QString folder = makeCourse("History", "1 Rome\n2 Greece", {"1", "2"});
    const auto first = test::run(withCache.loadCourseFromFolder(QStringLiteral(" Ancient "), std::nullopt, folder, 5));
    ASSERT_TRUE(first.ok) << first.message.toStdString();
    EXPECT_EQ(first.courseVersion->subject, "Ancient");
    const qint64 version = first.courseVersion->id;
    addSession(version, "2");
    addProgress(version, "2", {.litPercent = 20});

    writeFile(folder + "/contents.txt", "1 Rome");
    const auto second = test::run(withCache.loadCourseFromFolder(std::nullopt, version, folder, 5));
    ASSERT_TRUE(second.ok) << second.message.toStdString();
    EXPECT_EQ(second.courseVersion->id, version);
    EXPECT_TRUE(sessionKeys(version).isEmpty());
    EXPECT_TRUE(progressKeys(version).isEmpty());
    EXPECT_EQ(count("course_versions"), 1);
}

TEST_F(CourseApply, BadFoldersGiveTheirMessageAndWriteNothing)
{
    CourseService withCache(*db, [](qint64, QString) -> QCoro::Task<void> { co_return; });
    recordWrites();
    const QString garbage = makeCourse("garbage", "Intro\n1 A\n* bullet", {"1"});
    auto result = test::run(withCache.loadCourseFromFolder(std::nullopt, std::nullopt, garbage, kTeacher));
    EXPECT_EQ(result.message, "contents.txt: invalid line \"Intro\".\ncontents.txt: invalid line \"* bullet\".");

    const QString noLecture = makeCourse("no-lecture", "1 A\n2 B", {"1"});
    result = test::run(withCache.loadCourseFromFolder(std::nullopt, std::nullopt, noLecture, kTeacher));
    EXPECT_EQ(result.message, "Missing file: " + noLecture + "/2_lecture.txt");

    const QString vanished = makeCourse("vanished", "1 A", {"1"});
    QDir(vanished).removeRecursively();
    result = test::run(withCache.loadCourseFromFolder(std::nullopt, std::nullopt, vanished, kTeacher));
    EXPECT_EQ(result.message, "Folder not found: " + vanished);

    const QString binary = makeCourse("binary", "", {"1"});
    writeFile(binary + "/contents.txt", QByteArray("1 A\n2 \xff\xfe B\n"));
    EXPECT_THROW(test::run(withCache.loadCourseFromFolder(std::nullopt, std::nullopt, binary, kTeacher)),
                 CorvidaError);

    EXPECT_TRUE(writes.isEmpty()) << writes.join(u'\n').toStdString();
    EXPECT_EQ(totalRows(), 0);
}

TEST_F(CourseApply, OnlyCreatingAVersionNotifiesTheChangeHook)
{
    std::vector<SyncRelevantChange> notices;
    db->setOnSyncRelevantChange([&](const SyncRelevantChange &change) { notices.push_back(change); });
    const qint64 version = loadOutline("1 A\n2 B");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].userIds(), std::vector<qint64>{kTeacher});
    EXPECT_TRUE(notices[0].enrollmentRelevant());
    EXPECT_FALSE(notices[0].sessionRelevant());

    addSession(version, "2");
    notices.clear();
    for (const CourseReloadMode mode : {CourseReloadMode::fresh, CourseReloadMode::override, CourseReloadMode::wipe}) {
        ASSERT_TRUE(reload(version, "1 A", mode).ok);
    }
    EXPECT_TRUE(notices.empty());
}

TEST(CourseReloadModeText, NamesTheMode)
{
    EXPECT_EQ(courseReloadModeText(CourseReloadMode::fresh), "CourseReloadMode.fresh");
    EXPECT_EQ(courseReloadModeText(CourseReloadMode::override), "CourseReloadMode.override");
    EXPECT_EQ(courseReloadModeText(CourseReloadMode::wipe), "CourseReloadMode.wipe");
}

// The example course of the documentation loads as the documentation says,
// and both file layouts of lectures and questions reach the stored bundle the
// tutor reads them from.
TEST_F(CourseApply, TheDocumentedExampleCourseLoadsWithItsLecturesAndQuestions)
{
    const QString folder = QStringLiteral(CORVIDA_EXAMPLE_COURSE_DIR);
    CourseArtifactService artifacts;
    CourseService loader(*db, artifacts.courseLoadRebuildStep());
    const auto loaded = test::run(loader.loadCourseFromFolder(std::nullopt, std::nullopt, folder, kTeacher));
    ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
    ASSERT_TRUE(loaded.courseVersion);
    EXPECT_EQ(loaded.courseVersion->subject, QStringLiteral("example-course"));
    QStringList nodes;
    for (const CourseNode &node : db->getCourseNodes(loaded.courseVersion->id)) {
        nodes << node.kpKey + u' ' + node.title;
    }
    EXPECT_EQ(nodes, QStringList({"1 Fractions", "1.1 Halves and quarters", "1.2 Equivalent fractions",
                                  "2 Adding fractions", "2.1 Same denominator"}));

    const auto stored = [&](const QString &path) {
        return test::run(artifacts.readStoredTextEntry({path}, loaded.courseVersion->id)).value_or(QString());
    };
    for (const char *path : {"1_lecture.txt", "1.1_lecture.txt", "1.2/lecture.txt", "2_lecture.txt",
                             "2.1_lecture.txt", "1.1_easy.txt", "1.1_medium.txt", "2.1_easy.txt",
                             "2.1/hard/questions.txt"}) {
        EXPECT_FALSE(stored(QString::fromLatin1(path)).trimmed().isEmpty()) << path;
    }
    EXPECT_TRUE(stored(QStringLiteral("1.2/lecture.txt")).contains(QStringLiteral("1/2 = 2/4 = 4/8")));
}
