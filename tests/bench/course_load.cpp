// Loading a large course: 2,000 knowledge points in three levels, each with
// its lecture file, previewed from its folder and written into the database;
// then reloaded with override over students' sessions and progress. The load
// is meant to stay well under a second.
#include "services/course/course_service.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <iostream>

using namespace corvida;

namespace {

// Builds a generated course folder, runs the same outline through a bare parse, a preview and an
// apply to a real database, then reloads a smaller outline over student data. Each step feeds the
// next: the parsed nodes supply the keys for the seeded progress and sessions, the preview is what
// the apply takes, and the version id from the first load is the one the reload is compared with.
// The timer is read right after each step, so assertions and seeding stay out of the figures.
constexpr int kKnowledgePoints = 2000;

// 20 chapters of 9 sections of 10 leaves: 20 + 180 + 1800 ids. Returns the
// outline; `skipChapter` leaves one chapter (and its 100 ids) out.
QString writeCourse(const QString &folder, int skipChapter = 0)
{
    // Succeeds when the folder already exists, which the second call with a skipped chapter relies
    // on.
    QDir().mkpath(folder);
    QString outline;
    // Keeps the outline and the folder in step: each id gets one outline line and one lecture
    // file. WriteOnly truncates, so a second call rewrites files instead of appending to them.
    auto add = [&](const QString &line, const QString &id) {
        outline += line + QStringLiteral("\r\n");
        QFile lecture(folder + u'/' + id + QStringLiteral("_lecture.txt"));
        if (lecture.open(QIODevice::WriteOnly)) {
            lecture.write("Lecture text for " + id.toUtf8());
        }
    };
    // A skipped chapter is left out of the outline, but its lecture files from an earlier call are
    // not deleted here.
    for (int chapter = 1; chapter <= 20; ++chapter) {
        if (chapter == skipChapter) {
            continue;
        }
        const QString c = QString::number(chapter);
        // The year range varies with the chapter: chapter 1 gives "1 Chapter 1 (Y2-3)", chapter 5
        // gives (Y6-7) and chapter 6 wraps round to (Y1-2).
        add(c + QStringLiteral(" Chapter %1 (Y%2-%3)").arg(c).arg(chapter % 6 + 1).arg(chapter % 6 + 2), c);
        for (int section = 1; section <= 9; ++section) {
            const QString s = c + u'.' + QString::number(section);
            add(s + QStringLiteral(" Section %1\uFF1AY3").arg(s), s);
            for (int leaf = 1; leaf <= 10; ++leaf) {
                const QString l = s + u'.' + QString::number(leaf);
                // The title holds brackets and a comma that are not a year range, unlike the
                // chapter lines.
                add(l + QStringLiteral(" (Leaf %1, with pictures)").arg(l), l);
            }
        }
    }
    QFile contents(folder + QStringLiteral("/contents.txt"));
    if (contents.open(QIODevice::WriteOnly)) {
        contents.write(outline.toUtf8());
    }
    return outline;
}

} // namespace

TEST(CourseLoadBenchmark, TwoThousandKnowledgePoints)
{
    const QString folder = test::testRoot() + QStringLiteral("/big course");
    const QString outline = writeCourse(folder);
    auto db = AppDatabase::open();
    db->execute(QStringLiteral("SELECT 1")); // the opening is not part of the measurement
    CourseService service(*db);

    QElapsedTimer timer;
    timer.start();
    // Parsed from the string in memory, so this figure holds no file access. The nodes are kept
    // for seeding the student data further down.
    const auto parsed = SkillTreeParser().parse(outline);
    const qint64 parseMs = timer.elapsed();
    ASSERT_EQ(parsed.nodes().size(), kKnowledgePoints);

    timer.restart();
    const CourseLoadPreview preview = service.previewCourseLoad(std::nullopt, folder);
    const qint64 previewMs = timer.elapsed();
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();

    timer.restart();
    const CourseLoadResult loaded = test::run(service.applyCourseLoad(CourseReloadMode::fresh, preview, 1, false));
    const qint64 applyMs = timer.elapsed();
    ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
    // The override has to address this stored version, and the seeded rows must point at it to be
    // affected by the reload.
    const qint64 version = loaded.courseVersion->id;

    // Five students with progress on every knowledge point and a session on
    // every tenth; then chapter 7 goes away.
    db->transaction([&] {
        // 5 students times 2,000 nodes make the 10,000 progress rows named in the report.
        for (qint64 student = 10; student < 15; ++student) {
            for (const SkillNodePtr &node : parsed.nodes()) {
                db->progressEntries().insert({.studentId = student,
                                              .courseVersionId = version,
                                              .kpKey = node->id,
                                              .litPercent = 40,
                                              .easyPassedCount = 1});
            }
        }
        // The counter picks nodes 0, 10, 20 and so on up to 1990, which gives 200 sessions, all
        // for student 10 and with one message each.
        int i = 0;
        for (const SkillNodePtr &node : parsed.nodes()) {
            if (i++ % 10 == 0) {
                const qint64 session = db->chatSessions().insert(
                    {.studentId = 10, .courseVersionId = version, .kpKey = node->id});
                db->chatMessages().insert({.sessionId = session, .role = QStringLiteral("user"), .content = node->id});
            }
        }
    });
    writeCourse(folder, 7);
    // The 99 lecture files of the ids below chapter 7 stay in the folder; those ids go away
    // because the new contents.txt no longer lists them.
    QDir(folder).remove(QStringLiteral("7_lecture.txt"));

    timer.restart();
    const CourseLoadPreview reloadPreview = service.previewCourseLoad(version, folder);
    const qint64 reloadPreviewMs = timer.elapsed();
    ASSERT_TRUE(reloadPreview.ok) << reloadPreview.message.toStdString();
    // Chapter 7 itself, its 9 sections and their 90 leaves: 1 + 9 + 90 = 100.
    ASSERT_EQ(reloadPreview.removedEntries.size(), 100);

    timer.restart();
    const CourseLoadResult reloaded =
        test::run(service.applyCourseLoad(CourseReloadMode::override, reloadPreview, 1, false));
    const qint64 overrideMs = timer.elapsed();
    ASSERT_TRUE(reloaded.ok) << reloaded.message.toStdString();

    std::cout << "parse " << kKnowledgePoints << " knowledge points: " << parseMs << " ms\n"
              << "preview from folder (parse, validate, " << kKnowledgePoints << " lecture checks): " << previewMs
              << " ms\n"
              << "apply new course (version, " << kKnowledgePoints << " nodes and edges): " << applyMs << " ms\n"
              << "reload preview against the stored course: " << reloadPreviewMs << " ms\n"
              << "override over 10,000 progress rows and 200 sessions, 100 ids removed: " << overrideMs << " ms\n";
    // The limit covers preview and apply together; the separate parse is only printed. elapsed()
    // gives whole milliseconds, so each part is rounded down before the sum.
    EXPECT_LT(previewMs + applyMs, 1000);
    EXPECT_LT(reloadPreviewMs + overrideMs, 1000);
}
