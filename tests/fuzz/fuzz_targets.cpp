#include "fuzz_targets.h"

#include "common/archive_path.h"
#include "common/canonical_json.h"
#include "common/zip_archive.h"
#include "llm/schema_validator.h"
#include "llm/sse_stream_reader.h"
#include "models/skill_tree_parser.h"
#include "models/tutor_control_state.h"
#include "models/tutor_evidence_state.h"

#include <cstdlib>

namespace corvida::fuzz {

namespace {

QString textOf(QByteArrayView input)
{
    return QString::fromUtf8(input.data(), input.size());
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
