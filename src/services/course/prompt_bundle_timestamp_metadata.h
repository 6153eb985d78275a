#pragma once

#include "common/json.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>

namespace corvida {

// The times of an earlier prompt metadata document, by item: lookup key (see
// PromptBundleTimestampMetadata) to an object with optional "created_at" and
// "updated_at" values as that document wrote them.
using PromptBundleTimestampIndex = QHash<QString, Json>;

// Timestamp texts of the prompt metadata document, and the keys that find an
// item's earlier times. An earlier text for the same instant is written again
// as it was, so a document rebuilt from unchanged rows keeps its texts even
// when another writer spelled them with an offset.
class PromptBundleTimestampMetadata {
public:
    // A text value (trimmed, non-empty) read as an ISO-8601 date or date-time
    // (local time without a zone), in UTC; nullopt for anything else.
    static std::optional<QDateTime> parseTimestamp(const Json &value);
    // The previous value, trimmed, when it reads as the same instant as
    // `time`; otherwise formatTimestamp(time).
    static QString resolveTimestampString(const QDateTime &time, const Json &previousValue);
    // "2024-05-01T08:30:00.000Z": UTC with milliseconds.
    static QString formatTimestamp(const QDateTime &time);

    // "prompt::<prompt name>::<scope>::<remote user id or empty>"
    static QString promptTemplateKey(const QString &promptName, const QString &scope,
                                     std::optional<qint64> studentRemoteUserId);
    // "profile::<scope>::<remote user id or empty>"
    static QString profileKey(const QString &scope, std::optional<qint64> studentRemoteUserId);
    // "pass_config::<remote user id or empty>"
    static QString passConfigKey(std::optional<qint64> studentRemoteUserId);
};

} // namespace corvida
