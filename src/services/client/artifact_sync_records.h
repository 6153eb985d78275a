#pragma once

// What the artifact sync client hands back and takes: downloaded artifacts,
// pending uploads, the state list. Readers follow the server readers' rule:
// a missing or null member gives "" or 0, a member of another JSON type
// throws JsonReadError, which ends the whole call.

#include "common/json.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace corvida {

// One downloaded artifact: its id and hash as the server named them, and
// the zip's bytes.
struct DownloadedArtifact {
    QString artifactId;
    QString sha256;
    QByteArray bytes;
};

// One artifact of a batch upload.
struct PendingArtifactUpload {
    QString artifactId;
    QString sha256;      // of the bytes
    QByteArray bytes;
    QString baseSha256;  // the server hash the upload is based on; "" for none
    bool overwriteServer = false;
};

// One entry of the server's state list. "kp_key" is checked for its type only.
struct ArtifactState1Item {
    QString artifactId;
    QString artifactClass;
    qint64 courseId = 0;
    qint64 teacherUserId = 0;
    qint64 studentUserId = 0;
    qint64 bundleVersionId = 0;
    QString sha256;
    QString lastModified; // the server's text, not parsed

    static ArtifactState1Item fromJson(const Json &object);
};

struct ArtifactState1Result {
    std::vector<ArtifactState1Item> items;
};

// The upload answer holds nothing the callers use; its members are checked
// for their types.
struct UploadArtifactResult {
    static UploadArtifactResult fromJson(const Json &object);
};

// Which state list to ask for; empty and 0 (or less) do not narrow.
struct ArtifactState1Filter {
    QString artifactClass{};
    qint64 studentUserId = 0;
    qint64 courseId = 0;
};

} // namespace corvida
