/*
 * Supplies course content for tests, and the paths under which a course version's artifacts are
 * looked for. The larger course is only a list of files that a test turns into a folder itself,
 * while the small one is written to disk at once. The directory of a version is built on the
 * common root, so a change to the root moves both.
 */
#pragma once

// Fixtures shared by the course artifact cache tests.

#include "bundle_test_support.h"

#include "platform/standard_folders.h"
#include "services/course/course_artifact_service.h"

#include <QDir>
#include <QString>

namespace corvida::test::artifacts {

using bundles::FileList;

// A course with knowledge points 1, 1.1, 2, 10 and 10.3 in mixed layouts.
inline const FileList &chapterCourse()
{
    // Built once and shared by reference, so a test that wants a variant has to copy the list
    // first. It holds deliberate clashes: two outlines that disagree, an easy file for 1.1 both
    // flat and nested, an upper-case extension, and files that are not course content.
    static const FileList files = {
        {QStringLiteral("contents.txt"), "1 Numbers\n1.1 Counting\n2 Shapes\n10 Fractions\n10.3 Halves\n"},
        {QStringLiteral("context.txt"), "1 Old outline\n"},
        {QStringLiteral("1_lecture.txt"), "lecture 1"},
        {QStringLiteral("1.1_lecture.txt"), "lecture 1.1"},
        {QStringLiteral("1.1_easy.txt"), "easy 1.1 flat"},
        {QStringLiteral("1.1/easy/questions.txt"), "easy 1.1 nested"},
        {QStringLiteral("2/lecture.txt"), "lecture 2"},
        {QStringLiteral("2_hard.txt"), "hard 2"},
        {QStringLiteral("10_lecture.txt"), "lecture 10"},
        {QStringLiteral("10.3_lecture.txt"), "lecture 10.3"},
        {QStringLiteral("10.3/medium/questions.txt"), "medium 10.3"},
        {QStringLiteral("prompts/Learn.TXT"), "prompt"},
        {QStringLiteral("prompts/readme.md"), "not a prompt"},
        {QStringLiteral("notes.txt"), "not course content"},
    };
    return files;
}

// A one-point course.
inline QString makeSmallCourse(const QString &name, const QByteArray &lecture = "lecture one")
{
    return bundles::makeFolder(name, {{QStringLiteral("contents.txt"), "1 Numbers\n"},
                                      {QStringLiteral("1_lecture.txt"), lecture},
                                      {QStringLiteral("1_easy.txt"), "easy one"}});
}

inline QString artifactsRoot()
{
    return StandardFolders::documents() + QStringLiteral("/sync_artifacts/courses");
}

// For version 7 this gives the folder course_7 under the root.
inline QString courseDirectory(qint64 courseVersionId)
{
    return artifactsRoot() + QStringLiteral("/course_") + QString::number(courseVersionId);
}

} // namespace corvida::test::artifacts
