#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace corvida {

// One artifact a user's manifest knows.
struct StudentKpArtifactManifestItem {
    // "student_kp:<student remote id>:<remote course id>:<kp key>".
    QString artifactId{};
    // Lower-case hex SHA-256 of the artifact's zip bytes as the local copy stands.
    QString sha256{};
    // The server's sha256 of the version the local copy was last in step
    // with; "" for an artifact that has never been on the server.
    QString baseSha256{};
    // The artifact's update time as UTC timestamp text.
    QString lastModified{};
    // "" (no bytes kept), a file name inside the user's "artifacts" folder, or
    // "@pack:<pack file name>:<entry name>".
    QString storageFile{};
    // A deletion mark: the scope is gone locally while the server still holds
    // a version, which a sync run deletes there with the base sha256.
    bool deleted = false;

    // The "items" element, keys in the file's order.
    Json toJson() const;

    bool operator==(const StudentKpArtifactManifestItem &) const = default;
};

using StudentKpArtifactManifestItems = QMap<QString, StudentKpArtifactManifestItem>;

// What StudentKpArtifactManifest::copyWith replaces.
struct StudentKpArtifactManifestChanges {
    std::optional<StudentKpArtifactManifestItems> items{};
    std::optional<QString> state2{};
    std::optional<QString> updatedAt{};
};

// A server user's list of the "student_kp" artifacts the store knows, with
// the state digest of the live ones.
struct StudentKpArtifactManifest {
    qint64 remoteUserId = 0;
    QString state2{};
    QString updatedAt{};
    // By artifact id, in ascending order of UTF-16 code units.
    StudentKpArtifactManifestItems items{};

    // No items, the digest of nothing and the current time.
    static StudentKpArtifactManifest empty(qint64 remoteUserId);

    // Reads "manifest.json"'s object: texts trimmed ("" when absent or null),
    // "remote_user_id" a number (fraction truncated, 0 when absent or null),
    // "deleted" true only for the literal true. Elements of "items" that are
    // not objects, and items without an artifact id, are skipped; of two items
    // with one id the later wins. A value of another type where a text or
    // number belongs throws JsonReadError.
    static StudentKpArtifactManifest fromJson(const Json &object);

    // The file's object: "remote_user_id", "state2", "updated_at", then
    // "items" in ascending artifact-id order.
    Json toJson() const;
    // toJson's compact text, byte for byte, written without building the
    // JSON value: a manifest of thousands of items is written many times a run.
    QByteArray toJsonUtf8() const;

    StudentKpArtifactManifest copyWith(const StudentKpArtifactManifestChanges &changes) const;

    QList<StudentKpArtifactManifestItem> itemList() const { return items.values(); }

    bool operator==(const StudentKpArtifactManifest &) const = default;
};

} // namespace corvida
