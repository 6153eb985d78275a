/*
 * Writes small course folders to disk and sends them to the in-process server as bundles. An
 * upload first asks the server for a bundle id, then zips the folder locally, and finally posts
 * the zip to that id. Failures are recorded with EXPECT, which lets the helpers return to their
 * caller.
 */
#include "support/course_folders.h"

#include "services/course/course_bundle_service.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace corvida::test {

namespace {

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

} // namespace

QString writeCourseFolder(const QString &relative, const QString &outline)
{
    const QString folder = testRoot() + u'/' + relative;
    QDir().mkpath(folder);
    writeBytes(folder + QStringLiteral("/contents.txt"), outline.toUtf8());
    for (const QString &line : outline.split(u'\n', Qt::SkipEmptyParts)) {
        // The id is everything before the first space: "1.1 (Counting)" gives 1.1 and the file
        // 1.1_lecture.txt.
        const QString id = line.section(u' ', 0, 0);
        writeBytes(folder + u'/' + id + QStringLiteral("_lecture.txt"), "Lecture " + id.toUtf8());
    }
    return folder;
}

qint64 uploadCourseFolder(TestServer &server, const SeededAccount &teacher, qint64 courseId, const QString &folder)
{
    const HttpAnswer slot = server.post("/api/teacher/courses/" + std::to_string(courseId) + "/bundles",
                                        Json::object(), teacher.accessToken);
    EXPECT_EQ(slot.status, 200) << slot.body;
    // EXPECT_EQ does not stop the function, and a refused request has no bundle_id to read below.
    if (slot.status != 200) {
        return 0;
    }
    const QString zip = run(CourseBundleService().createBundleFromFolder(folder));
    QFile file(zip);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << zip.toStdString();
    // Read whole into memory so that the zip can be deleted before the upload, whatever its
    // outcome.
    const QByteArray bytes = file.readAll();
    file.close();
    QFile::remove(zip);
    const HttpAnswer uploaded = server.postFile(
        "/api/bundles/upload?course_name=course&bundle_id=" + std::to_string(slot.json.at("bundle_id").get<qint64>()),
        bytes.toStdString(), teacher.accessToken);
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    return uploaded.status == 200 ? uploaded.json.value("bundle_version_id", qint64(0)) : 0;
}

} // namespace corvida::test
