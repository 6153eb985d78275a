#pragma once

#include "common/json.h"
#include "services/sync/student_kp_artifact_manifest.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace corvida {

// A payload to build into an artifact.
struct LocalArtifactBuildInput {
    QString artifactId{};
    QDateTime updatedAt{};
    Json payload = Json::object();
};

// A built artifact zip.
struct LocalArtifactBuildResult {
    QString artifactId{};   // the input's, trimmed
    QString sha256{};       // lower-case hex SHA-256 of `bytes`
    QString lastModified{}; // the input's update time as UTC timestamp text
    QByteArray bytes{};
};

// Writes the artifacts of one rebuild into one user's folder, which it makes
// before its first write; see StudentKpArtifactStoreService::rebuiltArtifactWriter.
// A rebuild writes thousands of small files, so each costs only the system
// calls the replace needs.
class RebuiltArtifactWriter {
public:
    // Makes the folder unless this writer has. Writes from several threads
    // at once need it made first.
    void makeFolder();
    // Writes the file unless it holds these bytes already. Safe on several
    // threads at once, for files of distinct names, once the folder is made.
    void write(const QByteArray &bytes, const QString &storageFileName);

private:
    friend class StudentKpArtifactStoreService;
    explicit RebuiltArtifactWriter(const QString &folder);

    QString m_folder;
    QByteArray m_folderPath; // encoded, with its trailing '/'
    bool m_folderMade = false;
    bool m_folderIsNew = false; // made by this writer, so empty but for its own files
};

// The file store of "student_kp" artifacts: per server user a folder named
// by the decimal user id with "manifest.json" and an "artifacts" folder
// holding single artifact zips (named by storageFileNameForArtifact) and
// packs ("batch_<micros>.pack.zip"); for the whole store the cut-over marker
// "cutover_initialized.json".
//
// An artifact is a zip with the single stored entry "payload.json" holding
// the payload's canonical JSON, every byte fixed by the payload, so equal
// payloads give equal sha256 values.
//
// Synchronous file calls. The manifest, the marker and packs are replaced
// atomically, so a failure never leaves a torn file behind. Nothing is kept
// in memory but the last pack name handed out.
class StudentKpArtifactStoreService {
public:
    struct Options {
        // The store's root; default documents/"sync_artifacts"/"student_kp".
        QString rootDirectory{};
        // Microseconds since the Unix epoch, for pack names; default the clock.
        std::function<qint64()> nowMicros{};
    };

    StudentKpArtifactStoreService();
    explicit StudentKpArtifactStoreService(Options options);

    // The user's manifest, or an empty one when the user has no file or the
    // file belongs to another user. Writes nothing. A file that is not a
    // JSON object, or holds wrongly typed values, throws.
    StudentKpArtifactManifest loadManifest(qint64 remoteUserId);
    // Writes the manifest's items with a non-empty id, in id order, with a
    // fresh state2 and update time, then deletes the user's packs that no
    // item refers to. Returns the manifest as loadManifest now reads it.
    StudentKpArtifactManifest saveManifest(const StudentKpArtifactManifest &manifest);
    // saveManifest without the pack clean-up: for the progress of a long
    // run, whose closing saveManifest then looks at the folder once.
    void saveManifestProgress(const StudentKpArtifactManifest &manifest);

    // "artifact_state2_v1:" + hex SHA-256 of the sorted "<id>|<sha256>\n"
    // lines of the live items (not deletion marks, id and sha256 not blank,
    // both trimmed).
    static QString buildState2(const QList<StudentKpArtifactManifestItem> &items);
    // The Base64url text of the id's UTF-8 bytes without "=", then ".zip".
    static QString storageFileNameForArtifact(const QString &artifactId);

    // Writes one artifact file whole (replacing one of that name).
    void writeArtifactBytes(const QByteArray &bytes, qint64 remoteUserId, const QString &storageFileName);
    // Writes artifacts that are rebuilt from the database at the start of
    // every run into the user's folder, each unless its file holds its bytes
    // already. Replaced whole (written in place in a folder the writer
    // makes, where there is nothing to replace), but not forced to disk one
    // by one: whatever a crash loses or tears is written again by the next
    // rebuild, before anything reads it.
    RebuiltArtifactWriter rebuiltArtifactWriter(qint64 remoteUserId);
    // Deletes a single artifact file if it exists; a blank name or a pack
    // reference does nothing.
    void deleteArtifactFile(qint64 remoteUserId, const QString &storageFile);
    // One item's bytes from its file or its pack; nullopt for a deletion
    // mark, a blank storage file, or a missing file or pack.
    std::optional<QByteArray> readArtifactBytes(const StudentKpArtifactManifestItem &item, qint64 remoteUserId);
    // Many items' bytes, each pack read once and each item's entry checked.
    // Items whose file or pack is missing are left out. The items of one pack
    // share its bytes in memory, so the pack stays there while any of them
    // lives.
    QMap<QString, QByteArray> readPackedArtifactBytes(const QList<StudentKpArtifactManifestItem> &items,
                                                      qint64 remoteUserId);
    // Writes the artifacts as one pack, in ascending id order as "0.zip",
    // "1.zip", ...; returns each id's pack reference. An empty map writes
    // nothing.
    QMap<QString, QString> writeArtifactPack(const QMap<QString, QByteArray> &zipsByArtifactId, qint64 remoteUserId);
    // The same pack named and laid out but not yet written: its references
    // are final, and `write` (run once, on any thread) puts its file in place
    // as writeArtifactPack would, throwing as it would.
    struct PendingArtifactPack {
        QMap<QString, QString> references;
        std::function<void()> write;
    };
    PendingArtifactPack prepareArtifactPack(const QMap<QString, QByteArray> &zipsByArtifactId, qint64 remoteUserId);

    static LocalArtifactBuildResult buildArtifact(const LocalArtifactBuildInput &input);
    // buildArtifact of a payload whose canonical text is `payload` already.
    static LocalArtifactBuildResult buildArtifactOfPayloadText(const QString &artifactId, const QDateTime &updatedAt,
                                                               const QByteArray &payload);
    // The payload object of an artifact zip; the CRC is checked.
    static Json readPayload(const QByteArray &zipBytes);

    bool isCutoverInitialized();
    void markCutoverInitialized();
    // Deletes the whole root, the marker included.
    void clearAllArtifacts();
    void clearUserArtifacts(qint64 remoteUserId);

private:
    struct PackedStorageReference {
        QString packFileName;
        QString entryName;
    };
    // The same names as views into the reference's text.
    struct PackedStorageView {
        QStringView packFileName;
        QStringView entryName;
    };

    QString rootDirectory();
    QString userRoot(qint64 remoteUserId);
    QString manifestFile(qint64 remoteUserId);
    QString artifactsFolder(qint64 remoteUserId);
    QString artifactFile(qint64 remoteUserId, const QString &name);
    QString cutoverMarkerFile();
    QString nextPackFileName(const QString &folder);
    // Writes the manifest as saveManifest does; returns what it wrote, and
    // the file's text in `text`.
    StudentKpArtifactManifest writeManifest(const StudentKpArtifactManifest &manifest, QByteArray &text);
    // Whether loading the written manifest gives it back as it stands.
    static bool readsBackAsWritten(const StudentKpArtifactManifest &manifest);
    void cleanupUnreferencedPackedFiles(const StudentKpArtifactManifest &manifest);
    // Nullopt for a storage file of its own; throws StateError for text that
    // starts with "@pack:" but does not parse.
    static std::optional<PackedStorageReference> tryParsePackedStorageReference(const QString &storageFile);
    static std::optional<PackedStorageView> parsePackedStorageView(QStringView storageFile);

    QString m_rootDirectory;
    std::function<qint64()> m_nowMicros;
    qint64 m_lastPackMicros = 0;
};

} // namespace corvida
