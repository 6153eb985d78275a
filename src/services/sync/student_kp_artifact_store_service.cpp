#include "services/sync/student_kp_artifact_store_service.h"

#include "common/artifact_state.h"
#include "common/atomic_file.h"
#include "common/canonical_json.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/hashing.h"
#include "common/plain_json_reader.h"
#include "common/stored_zip.h"
#include "common/time_format.h"
#include "common/zip_archive.h"
#include "platform/standard_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvida {

namespace {

const QString kPayloadEntryName = QStringLiteral("payload.json");
const QString kPackPrefix = QStringLiteral("@pack:");
const QString kPackSuffix = QStringLiteral(".pack.zip");
const QString kManifestFileName = QStringLiteral("manifest.json");
const QString kArtifactsFolderName = QStringLiteral("artifacts");
const QString kCutoverMarkerFileName = QStringLiteral("cutover_initialized.json");

const QString kInvalidReference = QStringLiteral("Packed student artifact storage reference is invalid.");

void ensureFolder(const QString &path)
{
    if (!QDir().mkpath(path)) {
        throw CorvidaError(QStringLiteral("Could not create folder %1").arg(path));
    }
}

// Whether the file at `path` holds exactly `bytes`; a missing or unreadable
// file does not. `scratch` takes the file's bytes.
bool fileHolds(const QByteArray &path, const QByteArray &bytes, QByteArray &scratch)
{
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != bytes.size()) {
        return false;
    }
    const int file = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    scratch.resize(bytes.size());
    qsizetype read = 0;
    while (read < bytes.size()) {
        const ssize_t step = ::read(file, scratch.data() + read, std::size_t(bytes.size() - read));
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            break;
        }
        read += step;
    }
    ::close(file);
    return read == bytes.size() && std::memcmp(scratch.constData(), bytes.constData(), std::size_t(read)) == 0;
}

// The whole file, or nullopt when there is none; throws CorvidaError "Cannot
// read <path>: <reason>" when it cannot be read. Plain system calls: an
// upload reads thousands of small artifact files.
std::optional<QByteArray> readFileIfPresent(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const auto fail = [&path](int error) {
        return CorvidaError(QStringLiteral("Cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
    };
    const int file = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw fail(errno);
    }
    const auto closeFile = qScopeGuard([file] { ::close(file); });
    struct stat info {};
    if (::fstat(file, &info) != 0) {
        throw fail(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw fail(EISDIR);
    }
    // Artifact files are replaced whole, never written in place: the size
    // measured is the file's.
    QByteArray bytes(qsizetype(info.st_size), Qt::Uninitialized);
    qsizetype read = 0;
    while (read < bytes.size()) {
        const ssize_t step = ::read(file, bytes.data() + read, std::size_t(bytes.size() - read));
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step < 0) {
            throw fail(errno);
        }
        if (step == 0) {
            break;
        }
        read += step;
    }
    bytes.resize(read);
    return bytes;
}

// Appends `text` as Latin-1 bytes when it is plain printable ASCII without a
// '|'; false (with `out` as it was) otherwise.
bool appendPlainAscii(QByteArray &out, const QString &text)
{
    const qsizetype start = out.size();
    out.resize(start + text.size());
    char *next = out.data() + start;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || unit >= 0x7f || unit == u'|') {
            out.resize(start);
            return false;
        }
        *next++ = char(unit);
    }
    return true;
}

// The digest of the live items among `items`, a list or a map.
template <typename Items>
QString state2Of(const Items &items)
{
    if constexpr (std::is_same_v<Items, StudentKpArtifactManifestItems>) {
        // A manifest's items come in id order already, with ids and hashes
        // trimmed and plain: the lines are then written as they come, with
        // nothing to trim, sort or convert on the way. Anything else takes
        // the general route below.
        QByteArray lines;
        lines.reserve(items.size() * 96);
        const QString *previous = nullptr;
        bool plain = true;
        for (auto it = items.cbegin(); plain && it != items.cend(); ++it) {
            const StudentKpArtifactManifestItem &item = *it;
            if (item.deleted || item.artifactId.isEmpty() || item.sha256.isEmpty()) {
                continue;
            }
            plain = (!previous || *previous < item.artifactId) &&
                    item.artifactId.front() != u' ' && item.artifactId.back() != u' ' &&
                    appendPlainAscii(lines, item.artifactId);
            if (plain) {
                lines += '|';
                plain = appendPlainAscii(lines, item.sha256) && item.sha256.front() != u' ' && item.sha256.back() != u' ';
                lines += '\n';
            }
            previous = &item.artifactId;
        }
        if (plain) {
            return QLatin1String(kArtifactState2Prefix) + sha256Hex(lines);
        }
    }
    std::vector<ArtifactStateEntry> live;
    live.reserve(std::size_t(items.size()));
    for (const StudentKpArtifactManifestItem &item : items) {
        const QString id = item.artifactId.trimmed();
        const QString sha = item.sha256.trimmed();
        if (!item.deleted && !id.isEmpty() && !sha.isEmpty()) {
            live.push_back({.artifactId = id, .sha256 = sha});
        }
    }
    return artifactState2Digest(std::move(live));
}

void removeFolder(const QString &path)
{
    QDir folder(path);
    if (folder.exists() && !folder.removeRecursively()) {
        throw CorvidaError(QStringLiteral("Could not delete folder %1").arg(path));
    }
}

} // namespace

StudentKpArtifactStoreService::StudentKpArtifactStoreService()
    : StudentKpArtifactStoreService(Options{})
{
}

StudentKpArtifactStoreService::StudentKpArtifactStoreService(Options options)
    : m_rootDirectory(std::move(options.rootDirectory))
    , m_nowMicros(std::move(options.nowMicros))
{
    if (!m_nowMicros) {
        m_nowMicros = currentEpochMicros;
    }
}

// Only a path: every write creates the folders it writes into.
QString StudentKpArtifactStoreService::rootDirectory()
{
    return m_rootDirectory.isEmpty()
               ? QDir(StandardFolders::documents()).filePath(QStringLiteral("sync_artifacts/student_kp"))
               : m_rootDirectory;
}

QString StudentKpArtifactStoreService::userRoot(qint64 remoteUserId)
{
    return QDir(rootDirectory()).filePath(QString::number(remoteUserId));
}

QString StudentKpArtifactStoreService::manifestFile(qint64 remoteUserId)
{
    return QDir(userRoot(remoteUserId)).filePath(kManifestFileName);
}

QString StudentKpArtifactStoreService::artifactsFolder(qint64 remoteUserId)
{
    return QDir(userRoot(remoteUserId)).filePath(kArtifactsFolderName);
}

QString StudentKpArtifactStoreService::artifactFile(qint64 remoteUserId, const QString &name)
{
    return artifactsFolder(remoteUserId) + QLatin1Char('/') + name;
}

QString StudentKpArtifactStoreService::cutoverMarkerFile()
{
    return QDir(rootDirectory()).filePath(kCutoverMarkerFileName);
}

StudentKpArtifactManifest StudentKpArtifactStoreService::loadManifest(qint64 remoteUserId)
{
    const QString path = manifestFile(remoteUserId);
    if (QFileInfo::exists(path)) {
        const Json object = parseJson(readFileBytes(path));
        if (!object.is_object()) {
            throw JsonReadError(QStringLiteral("Student artifact manifest is not a JSON object: %1").arg(path));
        }
        StudentKpArtifactManifest manifest = StudentKpArtifactManifest::fromJson(object);
        if (manifest.remoteUserId == remoteUserId) {
            return manifest;
        }
    }
    return StudentKpArtifactManifest::empty(remoteUserId);
}

StudentKpArtifactManifest StudentKpArtifactStoreService::saveManifest(const StudentKpArtifactManifest &manifest)
{
    QByteArray text;
    StudentKpArtifactManifest saved = writeManifest(manifest, text);
    cleanupUnreferencedPackedFiles(saved);
    if (readsBackAsWritten(saved)) {
        return saved;
    }
    // Text that loading trims or re-encodes: read back as loadManifest
    // would, from the bytes just written.
    StudentKpArtifactManifest read = StudentKpArtifactManifest::fromJson(parseJson(text));
    return read.remoteUserId == saved.remoteUserId ? read : StudentKpArtifactManifest::empty(saved.remoteUserId);
}

void StudentKpArtifactStoreService::saveManifestProgress(const StudentKpArtifactManifest &manifest)
{
    QByteArray text;
    writeManifest(manifest, text);
}

bool StudentKpArtifactStoreService::readsBackAsWritten(const StudentKpArtifactManifest &manifest)
{
    // Loading trims every text and reads it from UTF-8, which changes text
    // with white space at its ends or with surrogates (a lone one reads back
    // as another character); and it keys each item by its id.
    const auto asWritten = [](const QString &text) {
        if (!text.isEmpty() && (text.front().isSpace() || text.back().isSpace())) {
            return false;
        }
        return std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSurrogate(); });
    };
    if (!asWritten(manifest.state2) || !asWritten(manifest.updatedAt)) {
        return false;
    }
    for (auto it = manifest.items.cbegin(); it != manifest.items.cend(); ++it) {
        const StudentKpArtifactManifestItem &item = *it;
        if (it.key() != item.artifactId || !asWritten(item.artifactId) || !asWritten(item.sha256) ||
            !asWritten(item.baseSha256) || !asWritten(item.lastModified) || !asWritten(item.storageFile)) {
            return false;
        }
    }
    return true;
}

StudentKpArtifactManifest StudentKpArtifactStoreService::writeManifest(const StudentKpArtifactManifest &manifest,
                                                                       QByteArray &text)
{
    ensureFolder(userRoot(manifest.remoteUserId));
    // The items are shared with the caller's, not copied, unless one has no id.
    StudentKpArtifactManifestItems items = manifest.items;
    if (std::any_of(manifest.items.cbegin(), manifest.items.cend(),
                    [](const StudentKpArtifactManifestItem &item) { return item.artifactId.isEmpty(); })) {
        items.clear();
        for (const StudentKpArtifactManifestItem &item : manifest.items) {
            if (!item.artifactId.isEmpty()) {
                items.insert(item.artifactId, item);
            }
        }
    }
    const StudentKpArtifactManifest saved = manifest.copyWith({
        .items = items,
        .state2 = state2Of(items),
        .updatedAt = formatUtcTimestamp(currentEpochMicros()),
    });
    text = saved.toJsonUtf8();
    writeFileAtomically(manifestFile(manifest.remoteUserId), text);
    return saved;
}

void StudentKpArtifactStoreService::cleanupUnreferencedPackedFiles(const StudentKpArtifactManifest &manifest)
{
    const QString folder = artifactsFolder(manifest.remoteUserId);
    // The folder holds an artifact file per scope besides the packs, and is
    // looked at on every save: its names are read as they come, only the
    // packs' decoded, and nothing is asked of the others.
    const QByteArray folderPath = QFile::encodeName(folder);
    DIR *listing = ::opendir(folderPath.constData());
    if (!listing) {
        return;
    }
    const auto closeListing = qScopeGuard([listing] { ::closedir(listing); });
    const QByteArray suffix = kPackSuffix.toLatin1();
    QStringList packs;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.size() < std::size_t(suffix.size()) ||
            name.substr(name.size() - std::size_t(suffix.size())) != std::string_view(suffix.constData(), std::size_t(suffix.size()))) {
            continue;
        }
        // A folder of that name is no pack; a link counts as the file it
        // names, a broken one as a file.
        bool folderEntry = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            const QByteArray path = folderPath + '/' + QByteArray(name.data(), qsizetype(name.size()));
            folderEntry = ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (!folderEntry) {
            packs.append(QFile::decodeName(QByteArray(name.data(), qsizetype(name.size()))));
        }
    }
    if (packs.isEmpty()) {
        return;
    }
    QSet<QString> referenced;
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        if (const auto reference = tryParsePackedStorageReference(item.storageFile)) {
            referenced.insert(reference->packFileName);
        }
    }
    const QDir dir(folder);
    for (const QString &name : std::as_const(packs)) {
        if (!referenced.contains(name) && !QFile::remove(dir.filePath(name))) {
            throw CorvidaError(QStringLiteral("Could not delete %1").arg(dir.filePath(name)));
        }
    }
}

QString StudentKpArtifactStoreService::buildState2(const QList<StudentKpArtifactManifestItem> &items)
{
    return state2Of(items);
}

QString StudentKpArtifactStoreService::storageFileNameForArtifact(const QString &artifactId)
{
    return QString::fromLatin1(
               artifactId.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           QStringLiteral(".zip");
}

void StudentKpArtifactStoreService::writeArtifactBytes(const QByteArray &bytes, qint64 remoteUserId,
                                                       const QString &storageFileName)
{
    ensureFolder(artifactsFolder(remoteUserId));
    // Replaced whole: an interrupted write leaves the old copy, never a torn one.
    writeFileAtomically(artifactFile(remoteUserId, storageFileName), bytes);
}

RebuiltArtifactWriter StudentKpArtifactStoreService::rebuiltArtifactWriter(qint64 remoteUserId)
{
    return RebuiltArtifactWriter(artifactsFolder(remoteUserId));
}

RebuiltArtifactWriter::RebuiltArtifactWriter(const QString &folder)
    : m_folder(folder)
    , m_folderPath(QFile::encodeName(folder) + '/')
{
}

void RebuiltArtifactWriter::makeFolder()
{
    if (!m_folderMade) {
        // A folder this writer makes holds no file it need look at first.
        m_folderIsNew = !QFileInfo(m_folder).isDir();
        ensureFolder(m_folder);
        m_folderMade = true;
    }
}

void RebuiltArtifactWriter::write(const QByteArray &bytes, const QString &storageFileName)
{
    makeFolder();
    const QByteArray path = m_folderPath + QFile::encodeName(storageFileName);
    if (!m_folderIsNew) {
        QByteArray scratch;
        if (fileHolds(path, bytes, scratch)) {
            return;
        }
    }
    // In a folder of its own making there is no old copy to keep whole: the
    // file is written in place, without the rename that costs more than the
    // write. A crash may leave it torn, which the upload's hash check refuses
    // and the next rebuild compares and writes again.
    const QByteArray part = m_folderIsNew ? path : path + ".part";
    const auto fail = [&](int error) {
        ::unlink(part.constData());
        throw CorvidaError(QStringLiteral("Could not write %1/%2: %3")
                               .arg(m_folder, storageFileName, QString::fromLocal8Bit(std::strerror(error))));
    };
    const int file = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0) {
        fail(errno);
    }
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t step = ::write(file, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            const int error = step < 0 ? errno : EIO;
            ::close(file);
            fail(error);
        }
        written += step;
    }
    if (::close(file) != 0) {
        fail(errno);
    }
    if (!m_folderIsNew && ::rename(part.constData(), path.constData()) != 0) {
        fail(errno);
    }
}

void StudentKpArtifactStoreService::deleteArtifactFile(qint64 remoteUserId, const QString &storageFile)
{
    const QString name = storageFile.trimmed();
    if (name.isEmpty() || tryParsePackedStorageReference(name)) {
        return;
    }
    const QString path = artifactFile(remoteUserId, name);
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        throw CorvidaError(QStringLiteral("Could not delete %1").arg(path));
    }
}

std::optional<StudentKpArtifactStoreService::PackedStorageReference>
StudentKpArtifactStoreService::tryParsePackedStorageReference(const QString &storageFile)
{
    const std::optional<PackedStorageView> view = parsePackedStorageView(storageFile);
    if (!view) {
        return std::nullopt;
    }
    return PackedStorageReference{view->packFileName.toString(), view->entryName.toString()};
}

std::optional<StudentKpArtifactStoreService::PackedStorageView>
StudentKpArtifactStoreService::parsePackedStorageView(QStringView storageFile)
{
    const QStringView text = storageFile.trimmed();
    if (!text.startsWith(kPackPrefix)) {
        return std::nullopt;
    }
    const QStringView rest = text.sliced(kPackPrefix.size());
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    if (colon < 1 || colon >= rest.size() - 1) {
        throw StateError(kInvalidReference);
    }
    const PackedStorageView view{rest.first(colon).trimmed(), rest.sliced(colon + 1).trimmed()};
    if (view.packFileName.isEmpty() || view.entryName.isEmpty()) {
        throw StateError(kInvalidReference);
    }
    return view;
}

std::optional<QByteArray> StudentKpArtifactStoreService::readArtifactBytes(const StudentKpArtifactManifestItem &item,
                                                                           qint64 remoteUserId)
{
    const QString storage = item.storageFile.trimmed();
    if (item.deleted || storage.isEmpty()) {
        return std::nullopt;
    }
    if (tryParsePackedStorageReference(storage)) {
        const QMap<QString, QByteArray> read = readPackedArtifactBytes({item}, remoteUserId);
        const auto found = read.constFind(item.artifactId);
        if (found == read.constEnd()) {
            return std::nullopt;
        }
        // A copy of its own: callers gather single items from many reads, and
        // each shared piece would keep its whole pack in memory.
        return QByteArray(found->constData(), found->size());
    }
    return readFileIfPresent(artifactFile(remoteUserId, storage));
}

QMap<QString, QByteArray> StudentKpArtifactStoreService::readPackedArtifactBytes(
    const QList<StudentKpArtifactManifestItem> &items, qint64 remoteUserId)
{
    // Names are looked at through views into `items` and the pack's reader,
    // both alive throughout: a pack of hundreds of artifacts is read with no
    // string made per artifact.
    struct PackedItem {
        const QString *artifactId;
        QStringView entryName;
    };
    QMap<QString, QByteArray> result;
    QList<QStringView> packOrder;
    QHash<QStringView, QList<PackedItem>> itemsByPack;
    // Items mostly come in runs from one pack: the run's list is kept at hand.
    QList<PackedItem> *currentPackItems = nullptr;
    QStringView currentPack;
    for (const StudentKpArtifactManifestItem &item : items) {
        if (item.deleted || QStringView(item.storageFile).trimmed().isEmpty()) {
            continue;
        }
        if (const std::optional<PackedStorageView> reference = parsePackedStorageView(item.storageFile)) {
            if (!currentPackItems || reference->packFileName != currentPack) {
                auto it = itemsByPack.find(reference->packFileName);
                if (it == itemsByPack.end()) {
                    packOrder.append(reference->packFileName);
                    it = itemsByPack.insert(reference->packFileName, {});
                    it->reserve(items.size());
                }
                currentPackItems = &it.value();
                currentPack = reference->packFileName;
            }
            currentPackItems->append({&item.artifactId, reference->entryName});
            continue;
        }
        const QString path = artifactFile(remoteUserId, item.storageFile.trimmed());
        if (QFileInfo::exists(path)) {
            result.insert(item.artifactId, readFileBytes(path));
        }
    }
    for (const QStringView packName : std::as_const(packOrder)) {
        const QString path = artifactFile(remoteUserId, packName.toString());
        if (!QFileInfo::exists(path)) {
            continue;
        }
        ZipReader reader = ZipReader::openBytes(readFileBytes(path));
        // Only the entries asked for are read (and their CRC checked); a
        // name given twice stands for its later entry.
        QHash<QStringView, const ZipEntryInfo *> entries;
        entries.reserve(reader.entries().size());
        for (const ZipEntryInfo &entry : reader.entries()) {
            if (entry.isFile()) {
                entries.insert(entry.name, &entry);
            }
        }
        for (const PackedItem &item : std::as_const(itemsByPack[packName])) {
            const auto found = entries.constFind(item.entryName);
            if (found == entries.constEnd()) {
                throw StateError(QStringLiteral("Packed student artifact entry missing for %1.").arg(*item.artifactId));
            }
            const ZipEntryInfo &entry = **found;
            if (!entry.isReadable()) {
                throw StateError(QStringLiteral("Packed student artifact entry is unreadable: %1").arg(entry.name));
            }
            // The artifacts share the pack's one buffer: a pack of hundreds
            // of small zips costs little more than reading its file.
            // Ids mostly come sorted: the end is then the right place at once.
            result.insert(result.cend(), *item.artifactId, reader.readShared(entry));
        }
    }
    return result;
}

QString StudentKpArtifactStoreService::nextPackFileName(const QString &folder)
{
    // Two packs of one microsecond (or a clock set back) must not share a
    // name: the second would replace the first, whose items still refer to
    // it. The name keeps its form and takes the next free microsecond.
    qint64 micros = std::max(m_nowMicros(), m_lastPackMicros + 1);
    QString name;
    for (;; ++micros) {
        name = QStringLiteral("batch_%1%2").arg(micros).arg(kPackSuffix);
        if (!QFileInfo::exists(QDir(folder).filePath(name))) {
            break;
        }
    }
    m_lastPackMicros = micros;
    return name;
}

QMap<QString, QString> StudentKpArtifactStoreService::writeArtifactPack(const QMap<QString, QByteArray> &zipsByArtifactId,
                                                                        qint64 remoteUserId)
{
    PendingArtifactPack pack = prepareArtifactPack(zipsByArtifactId, remoteUserId);
    if (pack.write) {
        pack.write();
    }
    return pack.references;
}

StudentKpArtifactStoreService::PendingArtifactPack
StudentKpArtifactStoreService::prepareArtifactPack(const QMap<QString, QByteArray> &zipsByArtifactId,
                                                   qint64 remoteUserId)
{
    PendingArtifactPack pending;
    if (zipsByArtifactId.isEmpty()) {
        return pending;
    }
    const QString folder = artifactsFolder(remoteUserId);
    ensureFolder(folder);
    const QString packName = nextPackFileName(folder);
    QList<StoredZipEntry> entries;
    entries.reserve(zipsByArtifactId.size());
    for (auto it = zipsByArtifactId.constBegin(); it != zipsByArtifactId.constEnd(); ++it) {
        const QString entryName = QStringLiteral("%1.zip").arg(entries.size());
        entries.append({entryName, it.value()});
        pending.references.insert(it.key(), kPackPrefix + packName + QLatin1Char(':') + entryName);
    }
    // Owns all it reads (the bytes are shared, never changed), so it may run
    // on another thread while this store goes on.
    pending.write = [path = QDir(folder).filePath(packName), entries = std::move(entries)] {
        QByteArray pack;
        try {
            pack = buildStoredZip(entries);
        } catch (const ZipError &) {
            throw StateError(QStringLiteral("Failed to encode student artifact pack."));
        }
        writeFileAtomically(path, pack);
    };
    return pending;
}

LocalArtifactBuildResult StudentKpArtifactStoreService::buildArtifact(const LocalArtifactBuildInput &input)
{
    return buildArtifactOfPayloadText(input.artifactId, input.updatedAt,
                                      canonicalJsonUtf8(input.payload, CanonicalJsonOptions::syncPayload()));
}

LocalArtifactBuildResult StudentKpArtifactStoreService::buildArtifactOfPayloadText(const QString &artifactId,
                                                                                   const QDateTime &updatedAt,
                                                                                   const QByteArray &payload)
{
    QByteArray zip;
    try {
        zip = buildStoredZip({{kPayloadEntryName, payload}});
    } catch (const ZipError &) {
        throw StateError(QStringLiteral("Failed to encode student artifact zip."));
    }
    return LocalArtifactBuildResult{
        .artifactId = artifactId.trimmed(),
        .sha256 = sha256Hex(zip),
        .lastModified = formatUtcTimestamp(updatedAt),
        .bytes = zip,
    };
}

Json StudentKpArtifactStoreService::readPayload(const QByteArray &zipBytes)
{
    ZipReader reader = ZipReader::openBytes(zipBytes);
    for (const ZipEntryInfo &entry : reader.entries()) {
        if (!entry.isFile() || QString(entry.name).replace(QLatin1Char('\\'), QLatin1Char('/')).trimmed() != kPayloadEntryName) {
            continue;
        }
        if (!entry.isReadable()) {
            throw StateError(QStringLiteral("Student artifact payload entry is unreadable."));
        }
        // Read in place: the text lives only while it is parsed.
        const QByteArray text = reader.readShared(entry);
        // Payloads are written by devices of this program in the plain form,
        // which is read quickly; any other text is read (or refused) as
        // every JSON text is.
        std::optional<Json> plain = readPlainJson(text);
        const Json payload = plain ? std::move(*plain) : parseJson(text);
        if (!payload.is_object()) {
            throw StateError(QStringLiteral("Student artifact payload must be a JSON object."));
        }
        return payload;
    }
    throw StateError(QStringLiteral("Student artifact payload.json missing."));
}

bool StudentKpArtifactStoreService::isCutoverInitialized()
{
    return QFileInfo::exists(cutoverMarkerFile());
}

void StudentKpArtifactStoreService::markCutoverInitialized()
{
    Json marker = Json::object();
    marker["initialized_at"] = toStd(formatUtcTimestamp(currentEpochMicros()));
    writeFileAtomically(cutoverMarkerFile(), dumpJsonUtf8(marker));
}

void StudentKpArtifactStoreService::clearAllArtifacts()
{
    removeFolder(rootDirectory());
}

void StudentKpArtifactStoreService::clearUserArtifacts(qint64 remoteUserId)
{
    removeFolder(userRoot(remoteUserId));
}

} // namespace corvida
