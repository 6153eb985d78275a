/*
 * Sets up a course on a running test server, sends artifact uploads to it over HTTP and inspects
 * what was stored. Uploads go as multipart forms, either one artifact per form or a batch
 * described by a JSON manifest. The inspection helpers bypass HTTP: they count database rows and
 * list files in the data directory, so a test can hold the answer, the rows and the files against
 * each other.
 */
#pragma once

// A course with an enrolled student for the artifact endpoint tests and the
// artifact client's tests against the real server.

#include "common/hashing.h"
#include "server/artifact_tables.h"
#include "teacher_courses_fixture.h"

#include <QDir>
#include <QString>

#include <string>
#include <vector>

namespace corvida::test {

// "student_kp:<student>:<course>:<key>"
inline QString studentKpId(qint64 studentId, qint64 courseId, const QString &kpKey)
{
    // The key is filled in last, so a "%1" inside it is not taken for a placeholder. Student 7,
    // course 3 and key "1.2" give "student_kp:7:3:1.2".
    return QStringLiteral("student_kp:%1:%2:%3").arg(studentId).arg(courseId).arg(kpKey);
}

inline std::string sha256Of(const std::string &bytes)
{
    return sha256Hex(QByteArray::fromStdString(bytes)).toStdString();
}

struct ArtifactCourse : TeacherCourses {
    explicit ArtifactCourse(TestServer::Options options = {}) : TeacherCourses(std::move(options))
    {
        withEnrolledStudentAndSubjectAdmin();
    }

    QString kpId(const QString &key, qint64 courseId = 0) const
    {
        // A course id of 0 stands for the fixture's own course.
        return studentKpId(student.userId, courseId ? courseId : course, key);
    }

    // The single upload's form; the sha256 of the bytes unless given.
    static std::vector<TestServer::FormPart> uploadForm(const QString &artifactId, const std::string &bytes,
                                                        const std::string &baseSha256 = {}, bool overwrite = false,
                                                        std::optional<std::string> sha256 = std::nullopt)
    {
        // Passing sha256 lets a test send a hash that does not match the bytes. Form fields carry
        // text, so the flag travels as a word here, while the batch manifest holds a JSON boolean.
        return {{"artifact_id", artifactId.toStdString()},
                {"sha256", sha256.value_or(sha256Of(bytes))},
                {"base_sha256", baseSha256},
                {"overwrite_server", overwrite ? "true" : "false"},
                {"artifact", bytes, "artifact.zip"}};
    }

    HttpAnswer uploadAs(const SeededAccount &who, const QString &artifactId, const std::string &bytes,
                        const std::string &baseSha256 = {}, bool overwrite = false)
    {
        return server.postForm("/api/artifacts/upload", uploadForm(artifactId, bytes, baseSha256, overwrite),
                               who.accessToken);
    }

    // One item of a batch upload, its sha256 that of its bytes.
    struct BatchItem {
        QString artifactId;
        std::string bytes;
        std::string baseSha256{};
        bool overwrite = false;
    };
    HttpAnswer uploadBatchAs(const SeededAccount &who, const std::vector<BatchItem> &items)
    {
        Json manifest = Json::array();
        std::vector<TestServer::FormPart> parts;
        for (const BatchItem &item : items) {
            // The count of parts so far serves as the item's index, starting at artifact_0. This
            // holds because each item adds exactly one part and the manifest is appended only
            // after the loop. The same name must appear in file_field and on the part, as it links
            // the two.
            const std::string field = "artifact_" + std::to_string(parts.size());
            manifest.push_back({{"artifact_id", item.artifactId.toStdString()},
                                {"sha256", sha256Of(item.bytes)},
                                {"base_sha256", item.baseSha256},
                                {"overwrite_server", item.overwrite},
                                {"file_field", field}});
            parts.push_back({field, item.bytes, field + ".zip"});
        }
        parts.push_back({"manifest", Json{{"items", manifest}}.dump()});
        return server.postForm("/api/artifacts/upload-batch", parts, who.accessToken);
    }

    // Stored rows and files.
    int artifactRows()
    {
        return server.database().transact(
            [](server::ServerDatabase &db) { return int(db.table<server::Artifacts>().select().size()); });
    }
    QStringList storedFiles() const
    {
        QStringList files;
        QDir root(QDir(server.dataDir()).filePath(QStringLiteral("artifacts")));
        for (const QString &folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            // Looks exactly one folder deep: files lying directly in the root are not listed.
            for (const QString &file : QDir(root.filePath(folder)).entryList(QDir::Files)) {
                files.append(folder + QLatin1Char('/') + file);
            }
        }
        return files;
    }
};

} // namespace corvida::test
