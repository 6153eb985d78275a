// Bundle hashes and the prompt metadata entry of CourseBundleService.
#include "services/course/course_bundle_service.h"

#include "services/course/course_bundle_service_p.h"

#include "common/archive_path.h"
#include "common/canonical_json.h"
#include "common/errors.h"
#include "common/legacy_brand.h"
#include "common/utf8.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvida {

using namespace bundle_detail;

namespace {

const QString kMetadataEntryPath = QString::fromLatin1(kPromptMetadataEntryPath);
// Only the fields listed here reach the semantic hash. Adding or removing a name changes the hash
// of bundles whose profiles carry that field, though their content is the same.
const char *const kProfileFields[] = {"grade_level",     "reading_level",  "preferred_language", "interests",
                                      "preferred_tone", "preferred_pace", "preferred_format",   "support_notes"};
const char *const kPassConfigFields[] = {"easy_weight", "medium_weight", "hard_weight", "pass_threshold"};

// The upper bound is exclusive: the largest qint64, 2^63 - 1, has no exact double and rounds up to
// 2^63, which no longer fits. The lower bound, -2^63, is exact and fits. NaN fails both
// comparisons.
constexpr double kInt64Bound = 9223372036854775808.0; // 2^63

bool fitsInt64(double value)
{
    return value >= -kInt64Bound && value < kInt64Bound;
}

// A number is read as a double; a finite one without a fraction becomes an
// integer (1.0 and 1 are the same weight). Integers stay as they are, and so
// does every other value.
Json normalizeScalar(const Json &value)
{
    if (!value.is_number_float()) {
        return value;
    }
    const double number = value.get<double>();
    // The range check has to come before the cast, since casting a double outside the range of
    // qint64 is undefined. So 3.0 becomes 3, while 0.5 and 1e300 stay doubles.
    if (std::isfinite(number) && number == std::round(number) && fitsInt64(number)) {
        return Json(static_cast<qint64>(std::round(number)));
    }
    return value;
}

// Drops "generated_at" at every depth, inside arrays too, so exporting the same metadata at
// another moment gives the same bytes. It builds a new value and leaves the caller's document as
// it was.
Json removeGeneratedFields(const Json &value)
{
    if (value.is_object()) {
        Json result = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() != "generated_at") {
                result[it.key()] = removeGeneratedFields(it.value());
            }
        }
        return result;
    }
    if (value.is_array()) {
        Json result = Json::array();
        for (const Json &element : value) {
            result.push_back(removeGeneratedFields(element));
        }
        return result;
    }
    return value;
}

bool hasSupportedSchema(const Json &object)
{
    // The type is checked before the conversion to a string, so a "schema" holding a number or
    // null counts as unsupported.
    const auto it = object.find("schema");
    return it != object.end() && it->is_string() && isSupportedPromptBundleSchema(json::toQString(*it));
}

// The entry as written: every value normalised, supported schema ids made current.
Json normalizeBundleValue(const Json &value)
{
    if (value.is_array()) {
        Json result = Json::array();
        for (const Json &element : value) {
            result.push_back(normalizeBundleValue(element));
        }
        return result;
    }
    if (value.is_object()) {
        Json result = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            result[it.key()] = normalizeBundleValue(it.value());
        }
        if (hasSupportedSchema(result)) {
            result["schema"] = kPromptBundleSchema;
        }
        return result;
    }
    return normalizeScalar(value);
}

QString canonicalText(const Json &value)
{
    return QString::fromUtf8(canonicalJsonUtf8(value, CanonicalJsonOptions::promptMetadata()));
}

// Orders items by their canonical text, so two lists with the same items in different order come
// out equal. Each text is built once up front instead of at every comparison. Duplicates are kept,
// so an item listed twice still hashes differently from one listed once.
Json sortCanonicalMaps(const QList<Json> &items)
{
    QList<std::pair<QString, Json>> keyed;
    keyed.reserve(items.size());
    for (const Json &item : items) {
        keyed.append({canonicalText(item), item});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Json result = Json::array();
    for (const auto &entry : keyed) {
        result.push_back(entry.second);
    }
    return result;
}

// A missing key, a value that is not a string and a blank string all give an empty result, which
// callers take as "not given".
QString normalizeNonEmptyString(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? json::toQString(*it).trimmed() : QString();
}

// "student" is another spelling of "student_course"; mapping it here keeps both spellings at the
// same hash. Other scopes pass through trimmed but unchecked.
QString normalizeScope(const Json &object)
{
    const QString scope = normalizeNonEmptyString(object, "scope");
    return scope == QLatin1String("student") ? QStringLiteral("student_course") : scope;
}

// A positive server user id: an integer of at least 1, or a finite float
// above 0 cut toward zero.
std::optional<Json> positiveUserId(const Json &raw)
{
    const Json value = normalizeScalar(raw);
    // Unsigned comes first because the JSON library also reports unsigned values as integers. An
    // id above 2^63 - 1 read as qint64 would turn negative and be rejected.
    if (value.is_number_unsigned()) {
        return value.get<quint64>() >= 1 ? std::optional<Json>(value) : std::nullopt;
    }
    if (value.is_number_integer()) {
        return value.get<qint64>() >= 1 ? std::optional<Json>(value) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && number > 0) {
            // Whole floats already became integers in normalizeScalar, so this is reached by
            // values such as 7.9, which becomes 7, and by whole numbers too large for qint64,
            // which stay doubles.
            const double truncated = std::trunc(number);
            return fitsInt64(truncated) ? Json(static_cast<qint64>(truncated)) : Json(truncated);
        }
    }
    return std::nullopt;
}

// The user id counts only for the two student scopes. Under another scope it is left out, so a
// stray id there does not change the hash.
std::optional<Json> normalizeStudentRemoteUserId(const Json &object, const QString &scope)
{
    if (scope != QLatin1String("student_course") && scope != QLatin1String("student_global")) {
        return std::nullopt;
    }
    const auto it = object.find("student_remote_user_id");
    return it == object.end() ? std::nullopt : positiveUserId(*it);
}

// Reads leniently: a missing key or a value that is not an array gives an empty list, and elements
// that are not objects are skipped. Such content therefore hashes the same as if it were absent.
QList<Json> objectItems(const Json &document, const char *key)
{
    QList<Json> items;
    const auto it = document.find(key);
    if (it == document.end() || !it->is_array()) {
        return items;
    }
    for (const Json &item : *it) {
        if (item.is_object()) {
            items.append(item);
        }
    }
    return items;
}

Json normalizePromptTemplateList(const Json &document)
{
    QList<Json> result;
    for (const Json &item : objectItems(document, "prompt_templates")) {
        const QString name = normalizeNonEmptyString(item, "prompt_name");
        const QString scope = normalizeScope(item);
        const auto content = item.find("content");
        // An incomplete template is dropped whole. Empty content is still content: a template with
        // "" is kept and hashes differently from no template at all.
        if (name.isEmpty() || scope.isEmpty() || content == item.end() || !content->is_string()) {
            continue;
        }
        Json normalized = Json::object();
        normalized["prompt_name"] = toStd(name);
        normalized["scope"] = toStd(scope);
        // Content is copied untrimmed, unlike the name and scope, so a change of whitespace inside
        // a prompt changes the hash.
        normalized["content"] = *content;
        if (const auto id = normalizeStudentRemoteUserId(item, scope)) {
            normalized["student_remote_user_id"] = *id;
        }
        result.append(normalized);
    }
    return sortCanonicalMaps(result);
}

// Copies the listed fields that hold a value once normalised.
template <typename Fields>
void copyNormalizedFields(const Json &item, const Fields &fields, Json &normalized)
{
    for (const char *field : fields) {
        const auto it = item.find(field);
        if (it != item.end()) {
            const Json value = normalizeScalar(*it);
            // An explicit null is treated like a missing field, so {"interests": null} and {}
            // normalise to the same item.
            if (!value.is_null()) {
                normalized[field] = value;
            }
        }
    }
}

Json normalizePromptProfileList(const Json &document)
{
    QList<Json> result;
    for (const Json &item : objectItems(document, "student_prompt_profiles")) {
        const QString scope = normalizeScope(item);
        if (scope.isEmpty()) {
            continue;
        }
        Json normalized = Json::object();
        normalized["scope"] = toStd(scope);
        // An unusable id only loses the field here and the profile stays. In
        // normalizePassConfigList the same id drops the whole entry.
        if (const auto id = normalizeStudentRemoteUserId(item, scope)) {
            normalized["student_remote_user_id"] = *id;
        }
        copyNormalizedFields(item, kProfileFields, normalized);
        result.append(normalized);
    }
    return sortCanonicalMaps(result);
}

Json normalizePassConfigList(const Json &document)
{
    QList<Json> result;
    for (const Json &item : objectItems(document, "student_pass_configs")) {
        const auto rawId = item.find("student_remote_user_id");
        const std::optional<Json> id = rawId == item.end() ? std::nullopt : positiveUserId(*rawId);
        if (!id) {
            continue;
        }
        Json normalized = Json::object();
        normalized["student_remote_user_id"] = *id;
        copyNormalizedFields(item, kPassConfigFields, normalized);
        result.append(normalized);
    }
    return sortCanonicalMaps(result);
}

// Only what changes how students are tutored: who and when (user names,
// course id, times) are left out, lists are sorted.
Json normalizePromptMetadataDocument(const Json &object)
{
    Json document = Json::object();
    document["schema"] = kPromptBundleSchema;
    document["prompt_templates"] = normalizePromptTemplateList(object);
    document["student_prompt_profiles"] = normalizePromptProfileList(object);
    document["student_pass_configs"] = normalizePassConfigList(object);
    return document;
}

// Works from the leaves up. Once its members are normalised, an object with a supported schema is
// reduced to the schema and the three sorted lists, at whatever depth it sits. An object without
// one keeps all its fields and its list order, so there any difference apart from "generated_at"
// and number spelling reaches the hash.
Json normalizePromptMetadataValue(const Json &value)
{
    if (value.is_array()) {
        Json result = Json::array();
        for (const Json &element : value) {
            result.push_back(normalizePromptMetadataValue(element));
        }
        return result;
    }
    if (value.is_object()) {
        Json result = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            result[it.key()] = normalizePromptMetadataValue(it.value());
        }
        return hasSupportedSchema(result) ? normalizePromptMetadataDocument(result) : result;
    }
    return normalizeScalar(value);
}

QByteArray normalizePromptMetadataJsonForSemanticHash(const Json &document)
{
    requireJsonDepthWithin(document); // the walkers below recurse once per level
    return canonicalJsonUtf8(normalizePromptMetadataValue(removeGeneratedFields(document)),
                             CanonicalJsonOptions::promptMetadata());
}

// Stands in when a bundle has no metadata entry. It equals what normalizePromptMetadataDocument
// gives for a document with three empty lists, so having no metadata and having empty metadata
// hash the same.
Json emptyPromptMetadataDocument()
{
    Json document = Json::object();
    document["schema"] = kPromptBundleSchema;
    document["prompt_templates"] = Json::array();
    document["student_prompt_profiles"] = Json::array();
    document["student_pass_configs"] = Json::array();
    return document;
}

Json parseMetadataEntry(const QByteArray &bytes, const QString &entryName)
{
    return parseJson(decodeUtf8Strict(bytes, entryName));
}

} // namespace

QByteArray CourseBundleService::normalizePromptMetadataJson(const Json &document)
{
    requireJsonDepthWithin(document); // the walkers below recurse once per level
    return canonicalJsonUtf8(normalizeBundleValue(removeGeneratedFields(document)),
                             CanonicalJsonOptions::promptMetadata());
}

// ---------------------------------------------------------------- byte hash

QCoro::Task<QString> CourseBundleService::computeBundleByteHash(QString bundlePath) const
{
    // The file is hashed as a stream from disk, with no zip decoding. Repacking the same course
    // therefore usually changes this hash, while the semantic hash stays.
    requireBundleFile(bundlePath);
    QFile file(bundlePath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(bundlePath, file.errorString()));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The read can fail partway, so both the result and the file's error state are checked;
    // otherwise the hash of a truncated read could be returned as the file's own.
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) {
        throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(bundlePath, file.errorString()));
    }
    co_return QString::fromLatin1(hash.result().toHex());
}

// ---------------------------------------------------------------- semantic hash

QCoro::Task<QString> CourseBundleService::computeBundleSemanticHash(QString bundlePath) const
{
    co_return co_await computeBundleSemanticHashFromBundle(std::move(bundlePath), std::nullopt);
}

QCoro::Task<QString> CourseBundleService::computeBundleSemanticHashFromBundle(
    QString bundlePath, std::optional<Json> promptMetadataOverride) const
{
    requireBundleFile(bundlePath);
    // Lambdas given to coroutines are named locals: see validateBundleForImport.
    const auto work = [bundlePath, promptMetadataOverride] {
        return computeBundleSemanticHashFromPath(bundlePath, promptMetadataOverride);
    };
    co_return co_await runDecodingWork(bundlePath, work);
}

// Builds a list of (path, content) pairs from the zip, adds exactly one metadata document if the
// bundle gave none or an override is set, sorts by path, and hashes each pair as path, NUL,
// content, NUL. Folder entries and file-system metadata never enter the list.
QString CourseBundleService::computeBundleSemanticHashFromPath(const QString &bundlePath,
                                                               const std::optional<Json> &promptMetadataOverride)
{
    struct SemanticFile {
        QString path;
        std::optional<ZipEntryInfo> entry; // content read from the zip while hashing
        QByteArray bytes;                  // content given here (the metadata)
    };

    ZipReader zip = openBundle(bundlePath);
    QList<SemanticFile> files;
    bool hasMetadataEntry = false;
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (!entry.isFile()) {
            continue;
        }
        const QString archivePath = normalizeArchivePath(entry.name);
        if (archivePath.isEmpty() || isFileSystemMetadataPath(archivePath)) {
            continue;
        }
        // Checked after the skips above, so an unreadable entry that would be ignored anyway does
        // not fail the hash. One that counts must fail: leaving it out would give the hash of a
        // bundle without that file.
        if (!entry.isReadable()) {
            throw StateError(QStringLiteral("Unsupported archive entry content type."));
        }
        if (isSupportedPromptMetadataEntryPath(archivePath)) {
            hasMetadataEntry = true;
            // With an override the bundle's own entry is not even parsed, so malformed metadata in
            // it does not matter here.
            if (promptMetadataOverride) {
                continue;
            }
            const Json document = parseMetadataEntry(entryBytes(zip, entry), entry.name);
            // Filed under the current entry path whatever name the zip uses, so a bundle with the
            // legacy entry hashes like one with the current entry and the same document.
            files.append({kMetadataEntryPath, std::nullopt, normalizePromptMetadataJsonForSemanticHash(document)});
            continue;
        }
        files.append({archivePath, entry, {}});
    }
    if (promptMetadataOverride) {
        files.append(
            {kMetadataEntryPath, std::nullopt, normalizePromptMetadataJsonForSemanticHash(*promptMetadataOverride)});
    } else if (!hasMetadataEntry) {
        files.append(
            {kMetadataEntryPath, std::nullopt, normalizePromptMetadataJsonForSemanticHash(emptyPromptMetadataDocument())});
    }
    // Compares UTF-16 code units, not by locale, so the order and with it the hash are the same on
    // every machine.
    std::stable_sort(files.begin(), files.end(),
                     [](const SemanticFile &a, const SemanticFile &b) { return a.path < b.path; });

    // Fed piece by piece: the bundle's content is never gathered in memory.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const char zero = '\0';
    for (const SemanticFile &file : files) {
        hash.addData(file.path.toUtf8());
        hash.addData(QByteArrayView(&zero, 1));
        if (file.entry) {
            // Content is read only now, in sorted order, so `zip` has to stay open until the loop
            // ends.
            zip.readChunks(*file.entry, [&hash](QByteArrayView piece) { hash.addData(piece); });
        } else {
            hash.addData(file.bytes);
        }
        hash.addData(QByteArrayView(&zero, 1));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// ---------------------------------------------------------------- clone

QCoro::Task<QString> CourseBundleService::cloneBundleWithPromptMetadata(QString name, Json document,
                                                                       QString sourceBundlePath) const
{
    requireBundleFile(sourceBundlePath);
    const QString target = createTempBundlePath(name);
    const auto work = [sourceBundlePath, target, document] {
        cloneBundleWithPromptMetadataToPath(sourceBundlePath, target, document);
    };
    co_await runDecodingWork(sourceBundlePath, work);
    // The finished clone must pass the same check as an imported bundle. On failure the file is
    // removed here, because the caller never learns its path.
    try {
        co_await validateBundleForImport(target);
    } catch (...) {
        QFile::remove(target);
        throw;
    }
    co_return target;
}

void CourseBundleService::cloneBundleWithPromptMetadataToPath(const QString &sourcePath, const QString &targetPath,
                                                              const Json &document)
{
    // Done before the source is opened, so a document nested too deeply fails before any zip work.
    const QByteArray metadata = normalizePromptMetadataJson(document);
    ZipReader zip = openBundle(sourcePath);
    ZipEntryOptions options;
    options.level = 1;
    // One fixed time (the first a zip can hold) instead of the time of
    // cloning: a clone then depends only on its entries, so cloning the same
    // content with the same metadata again gives the same bytes, and the byte
    // hash that uploads are compared by changes only with the content.
    options.modified = QDateTime(QDate(1980, 1, 1), QTime(0, 0), Qt::LocalTime);
    options.unixPermissions = 0644;

    // Optional so that creating the writer can also run inside `encode`. Only writer steps are
    // wrapped: their ZipError becomes one StateError, while errors from reading the source keep
    // their own message.
    std::optional<ZipWriter> writer;
    const auto encode = [&](const auto &step) {
        try {
            step();
        } catch (const ZipError &) {
            throw StateError(QStringLiteral("Failed to encode cached course bundle."));
        }
    };
    encode([&] { writer.emplace(ZipWriter::toMemory()); });
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (!entry.isFile()) {
            continue;
        }
        // The normalised path only decides what to skip; the entry is stored under its own name
        // with forward slashes. File-system metadata files are copied too, though the semantic
        // hash ignores them.
        const QString archivePath = normalizeArchivePath(entry.name);
        if (archivePath.isEmpty() || isSupportedPromptMetadataEntryPath(archivePath)) {
            continue;
        }
        const QByteArray bytes = entryBytes(zip, entry);
        QString storedName = entry.name;
        storedName.replace(QLatin1Char('\\'), QLatin1Char('/'));
        encode([&] { writer->addFile(storedName, bytes, options); });
    }
    zip.close();
    // Added after the loop has left out every current or legacy metadata entry, so the clone holds
    // exactly one.
    encode([&] { writer->addFile(kMetadataEntryPath, metadata, options); });
    QByteArray encoded;
    encode([&] { encoded = writer->finish(); });
    if (encoded.isEmpty()) {
        throw StateError(QStringLiteral("Failed to encode cached course bundle."));
    }
    // The zip is complete in memory before the target is touched, so a failure while encoding
    // leaves no file there.
    writeFileFlushed(targetPath, encoded);
}

// ---------------------------------------------------------------- reading the entry

QCoro::Task<std::optional<Json>> CourseBundleService::readPromptMetadataFromBundleFile(QString bundlePath) const
{
    requireBundleFile(bundlePath);
    const auto work = [bundlePath] { return readPromptMetadataFromPath(bundlePath); };
    co_return co_await runDecodingWork(bundlePath, work);
}

std::optional<Json> CourseBundleService::readPromptMetadataFromPath(const QString &bundlePath)
{
    ZipReader zip = openBundle(bundlePath);
    return readOpenedPromptMetadata(zip);
}

// The first match in the zip's own order wins, whether it has the current or the legacy path, and
// later ones are not looked at. The document is returned as stored, with "generated_at" and its
// original schema id; normalising is left to the hash and clone paths.
std::optional<Json> CourseBundleService::readOpenedPromptMetadata(ZipReader &zip)
{
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (!entry.isFile()) {
            continue;
        }
        // Entry names may be spelled with backslashes, so the name is brought to forward slashes
        // before the comparison. The comparison itself is case-sensitive.
        QString path = normalizeWindowsPath(entry.name);
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        path = path.trimmed();
        if (path != kMetadataEntryPath && path != legacyPromptMetadataEntryPath()) {
            continue;
        }
        Json document = parseMetadataEntry(entryBytes(zip, entry), entry.name);
        if (!document.is_object()) {
            throw StateError(QStringLiteral("Prompt metadata is invalid."));
        }
        return document;
    }
    return std::nullopt;
}

} // namespace corvida
