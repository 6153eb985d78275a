#pragma once

// The files of the session upload cache: a session's snapshot with its
// messages, and a chapter's index of its cached sessions. Written as compact
// JSON with the keys in the order below.
//
// Reading: a missing or null text is "" (but "raw_content", "parsed_json",
// "action" and the optional times stay absent); a missing number is 0 and a
// real one is truncated; a required time that is missing or does not parse
// is the current time in UTC, an optional one absent; array elements that
// are not objects are skipped; a missing or non-array list reads as empty. A
// value of the wrong JSON type throws JsonReadError.

#include "common/json.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

struct SessionUploadCacheMessage {
    QString role{};
    QString content{};
    std::optional<QString> rawContent{};
    std::optional<QString> parsedJson{};
    std::optional<QString> action{};
    QDateTime createdAt{};

    Json toJson() const;
    static SessionUploadCacheMessage fromJson(const Json &object);
    bool operator==(const SessionUploadCacheMessage &) const = default;
};

struct SessionUploadCacheSnapshot {
    qint64 sessionId = 0;
    QString syncId{};
    QDateTime syncUpdatedAt{};
    qint64 courseVersionId = 0;
    QString courseSubject{};
    QString kpKey{};
    QString kpTitle{};
    QString sessionTitle{};
    QDateTime startedAt{};
    std::optional<QDateTime> endedAt{};
    QString summaryText{};
    QString controlStateJson{};
    std::optional<QDateTime> controlStateUpdatedAt{};
    QString evidenceStateJson{};
    std::optional<QDateTime> evidenceStateUpdatedAt{};
    std::vector<SessionUploadCacheMessage> messages{};

    Json toJson() const;
    static SessionUploadCacheSnapshot fromJson(const Json &object);
    bool operator==(const SessionUploadCacheSnapshot &) const = default;
};

struct SessionUploadChapterMember {
    qint64 sessionId = 0;
    QString syncId{};
    QDateTime syncUpdatedAt{};
    QString payloadHash{};

    Json toJson() const;
    static SessionUploadChapterMember fromJson(const Json &object);
    bool operator==(const SessionUploadChapterMember &) const = default;
};

struct SessionUploadChapterSnapshot {
    qint64 courseVersionId = 0;
    QString chapterKey{};
    QDateTime updatedAt{};
    QString contentHash{};
    std::vector<SessionUploadChapterMember> members{};

    Json toJson() const;
    static SessionUploadChapterSnapshot fromJson(const Json &object);
    bool operator==(const SessionUploadChapterSnapshot &) const = default;
};

} // namespace corvida
