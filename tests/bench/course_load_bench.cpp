// Loading a large course: 2,000 knowledge points in three levels, each with
// its lecture file. Reports the time of each step; the whole load is meant to
// stay well under a second.
#include "services/course_service.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

using namespace corvida;

namespace {

// Times the outline parser by itself and then the folder preview, without a database: the service
// gets a reader that reports no stored course. The generated outline is used twice, once as the
// returned string for the parser and once as contents.txt for the preview, so both work on the
// same text. Only the preview has a time limit.
constexpr int kKnowledgePoints = 2000;

// 20 chapters of 9 sections of 10 leaves: 20 + 180 + 1800 = 2000 ids.
QString generateCourse(const QString &folder)
{
    QDir().mkpath(folder);
    QString outline;
    int count = 0;
    // Adds one id everywhere at once: its outline line, its lecture file and the count checked at
    // the end. Calling it with a parent before its children gives the outline its order.
    auto add = [&](const QString &line, const QString &id) {
        outline += line + QStringLiteral("\r\n");
        QFile lecture(folder + u'/' + id + QStringLiteral("_lecture.txt"));
        if (lecture.open(QIODevice::WriteOnly)) {
            lecture.write("Lecture text for " + id.toUtf8());
        }
        ++count;
    };
    for (int chapter = 1; chapter <= 20; ++chapter) {
        const QString c = QString::number(chapter);
        // Chapter 5 becomes "5 Chapter 5 (Y6-7)" and chapter 6 starts again at (Y1-2), because the
        // years come from the remainder by 6.
        add(c + QStringLiteral(" Chapter %1 (Y%2-%3)").arg(c).arg(chapter % 6 + 1).arg(chapter % 6 + 2), c);
        for (int section = 1; section <= 9; ++section) {
            const QString s = c + u'.' + QString::number(section);
            add(s + QStringLiteral(" Section %1\uFF1AY3").arg(s), s);
            for (int leaf = 1; leaf <= 10; ++leaf) {
                const QString l = s + u'.' + QString::number(leaf);
                add(l + QStringLiteral(" (Leaf %1, with pictures)").arg(l), l);
            }
        }
    }
    // Q_ASSERT vanishes in builds with QT_NO_DEBUG; there the node count asserted after parsing
    // still catches a wrong total.
    Q_ASSERT(count == kKnowledgePoints);
    QFile contents(folder + QStringLiteral("/contents.txt"));
    if (contents.open(QIODevice::WriteOnly)) {
        contents.write(outline.toUtf8());
    }
    return outline;
}

// Stands in for the stored side of a reload. It answers every id with "no such version" and no
// sessions, which fits a preview of a new course.
class NoStoredVersions : public CourseVersionReader {
public:
    std::optional<StoredCourseVersion> readCourseVersion(qint64) override { return std::nullopt; }
    QHash<QString, int> countSessionsByKp(qint64) override { return {}; }
};

} // namespace

TEST(CourseLoadBench, TwoThousandKnowledgePoints)
{
    const QString folder = test::testRoot() + QStringLiteral("/big course");
    const QString outline = generateCourse(folder);

    QElapsedTimer timer;
    timer.start();
    const auto parsed = SkillTreeParser().parse(outline);
    const qint64 parseMs = timer.elapsed();
    ASSERT_EQ(parsed.nodes().size(), kKnowledgePoints);

    NoStoredVersions reader;
    // The service is built over the local reader, which is declared first and so is destroyed
    // after it.
    CourseService service(reader);
    timer.restart();
    const CourseLoadPreview preview = service.previewCourseLoad(std::nullopt, folder);
    const qint64 previewMs = timer.elapsed();
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();

    std::printf("parse %d knowledge points: %lld ms\n", kKnowledgePoints, static_cast<long long>(parseMs));
    std::printf("preview from folder (parse, validate, %d lecture checks): %lld ms\n", kKnowledgePoints,
                static_cast<long long>(previewMs));
    // The bare parse is reported but not added here, since the preview's own time already includes
    // parsing the folder's outline.
    EXPECT_LT(previewMs, 1000);
}
