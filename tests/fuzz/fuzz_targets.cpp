#include "fuzz_targets.h"

#include "common/archive_path.h"
#include "common/canonical_json.h"
#include "common/zip_archive.h"
#include "llm/schema_validator.h"
#include "llm/sse_stream_reader.h"
#include "models/skill_tree_parser.h"
#include "models/tutor_control_state.h"
#include "models/tutor_evidence_state.h"
#include "platform/standard_folders.h"
#include "services/course/course_bundle_service.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>

namespace corvida::fuzz {

namespace {

QString textOf(QByteArrayView input)
{
    return QString::fromUtf8(input.data(), input.size());
}

// The import waits on Qt's event loop; libFuzzer's process has none of its own.
void ensureApplication()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "fuzz";
        static char *argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

// Whatever the import of the bundle at `bundle` did, the only things in
// `scratch` besides it are the folders leading to the downloaded courses
// and, after a success, the one folder the course was unpacked into; no
// link anywhere.
void checkImportLeftovers(const QString &scratch, const QString &bundle, const QString &courses,
                          const std::optional<QString> &coursePath)
{
    QString extractionFolder;
    if (coursePath) {
        const QString relative = QDir(courses).relativeFilePath(*coursePath);
        if (!coursePath->startsWith(courses + QLatin1Char('/')) || relative.startsWith(QLatin1String(".."))) {
            std::abort();
        }
        extractionFolder = courses + QLatin1Char('/') + relative.section(QLatin1Char('/'), 0, 0);
        if (!QFileInfo(*coursePath + QStringLiteral("/contents.txt")).isFile() &&
            !QFileInfo(*coursePath + QStringLiteral("/context.txt")).isFile()) {
            std::abort();
        }
    }
    QDirIterator all(scratch, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
    while (all.hasNext()) {
        const QString path = all.next();
        if (all.fileInfo().isSymLink()) {
            std::abort();
        }
        const bool allowed = path == bundle || courses.startsWith(path + QLatin1Char('/')) || path == courses ||
                             (!extractionFolder.isEmpty() &&
                              (path == extractionFolder || path.startsWith(extractionFolder + QLatin1Char('/'))));
        if (!allowed) {
            std::abort();
        }
    }
}

// The import as the app runs it on a downloaded bundle (the check, the
// prompt metadata and both kinds of extraction) into a scratch folder.
void importBundle(QByteArrayView input)
{
    ensureApplication();
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::abort();
    }
    const QString previousRoot = StandardFolders::overrideRoot();
    StandardFolders::setOverrideRoot(scratch.path());
    const auto restore = qScopeGuard([&] { StandardFolders::setOverrideRoot(previousRoot); });
    const QString bundle = scratch.filePath(QStringLiteral("bundle.zip"));
    {
        QFile file(bundle);
        if (!file.open(QIODevice::WriteOnly) || file.write(input.data(), input.size()) != input.size()) {
            std::abort();
        }
    }
    const QString courses = QDir::cleanPath(StandardFolders::applicationData() + QStringLiteral("/downloaded_courses"));
    for (const BundleExtraction extraction : {BundleExtraction::Whole, BundleExtraction::Scaffold}) {
        std::optional<QString> coursePath;
        try {
            // Not QCoro::waitFor: it never returns from a task that ends
            // without waiting or that throws.
            coursePath = QDir::cleanPath(
                test::run(CourseBundleService().importBundleFromFile(bundle, QStringLiteral("fuzz"), extraction))
                    .folderPath);
        } catch (const CorvidaError &) {
        }
        checkImportLeftovers(QDir::cleanPath(scratch.path()), bundle, courses, coursePath);
        QDir(courses).removeRecursively();
    }
}

} // namespace

void outlineParser(QByteArrayView input)
{
    const SkillTreeParseResult parsed = SkillTreeParser().parse(textOf(input));
    (void)parsed.nodes().size();
}

void sseReaders(QByteArrayView input)
{
    // The first byte chooses where the body is cut in two, so pieces that
    // split lines and UTF-8 sequences are tried as well.
    const qsizetype cut = input.isEmpty() ? 0 : qMin<qsizetype>(static_cast<unsigned char>(input.front()), input.size());
    for (const auto format : {SseStreamReader::Format::OpenAiCompatible, SseStreamReader::Format::Anthropic}) {
        try {
            SseStreamReader reader(format, [](const QString &) {});
            if (!reader.feed(input.first(cut))) {
                reader.feed(input.sliced(cut));
            }
            (void)reader.response();
        } catch (const CorvidaError &) {
        }
    }
}

void bundleArchive(QByteArrayView input)
{
    ZipLimits limits;
    limits.maxTotalSize = 16 * 1024 * 1024; // keeps each run short
    try {
        ZipReader reader = ZipReader::openBytes(input.toByteArray(), limits);
        for (const ZipEntryInfo &entry : reader.entries()) {
            if (isUnsafeArchiveEntryName(entry.name)) {
                continue;
            }
            (void)normalizeArchivePath(entry.name);
            try {
                quint64 total = 0;
                reader.readChunks(entry, [&](QByteArrayView piece) { total += static_cast<quint64>(piece.size()); });
                if (total != entry.size) {
                    std::abort();
                }
            } catch (const CorvidaError &) {
            }
        }
    } catch (const CorvidaError &) {
    }
    importBundle(input);
}

void contractReaders(QByteArrayView input)
{
    const QString text = textOf(input);
    (void)TutorControlState::fromJsonText(text);
    (void)TutorEvidenceState::fromJsonText(text);
    try {
        if (const std::optional<Json> value = tryParseJson(text); value && value->is_object()) {
            (void)TutorControlState::fromAssistantPayload(*value);
            (void)TutorEvidenceState::updateFromAssistantPayload(QStringLiteral("review"),
                                                                 TutorEvidenceState::defaultState(), true, *value);
        }
    } catch (const CorvidaError &) {
    }
    // The first line is a schema, the rest a reply checked against it.
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    if (newline < 0) {
        return;
    }
    if (const std::optional<Json> schema = tryParseJson(text.left(newline)); schema && schema->is_object()) {
        try {
            (void)SchemaValidator().validateJson(text.mid(newline + 1), *schema);
        } catch (const CorvidaError &) {
        }
    }
}

void canonicalJsonRoundTrip(QByteArrayView input)
{
    const std::optional<Json> value = tryParseJson(textOf(input));
    if (!value) {
        return;
    }
    for (const CanonicalJsonOptions &options :
         {CanonicalJsonOptions::promptMetadata(), CanonicalJsonOptions::syncPayload()}) {
        QByteArray first;
        try {
            first = canonicalJsonUtf8(*value, options);
        } catch (const CorvidaError &) {
            continue;
        }
        // Canonical text reads back to a value whose canonical text is the
        // same; only an escaped unpaired surrogate has no value to read back.
        std::optional<Json> again;
        try {
            again = parseJson(first);
        } catch (const JsonReadError &) {
            if (!options.escapeUnpairedSurrogates || !first.contains("\\ud")) {
                std::abort();
            }
            continue;
        }
        if (canonicalJsonUtf8(*again, options) != first) {
            std::abort();
        }
    }
}

} // namespace corvida::fuzz
