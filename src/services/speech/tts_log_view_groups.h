#pragma once

// The speech event log as its viewer lists it: the rows of one spoken or
// transcribed text, in one session and close together in time, folded into
// one line.

#include "services/speech/tts_log_repository.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// One line of the viewer; time, session, snippet, model, voice and base URL
// are those of the row that started it (the newest).
struct TtsLogGroup {
    QDateTime createdAt;
    std::optional<qint64> sessionId{};
    // Trimmed; none when empty.
    std::optional<QString> textSnippet{};
    QString model;
    QString voice;
    QString baseUrl;
    // Newest first, as loaded.
    QList<TtsLogEntry> entries;

    // Oldest first.
    QList<TtsLogEntry> orderedEntries() const;
    // The status code of the newest row that has one.
    std::optional<qint64> statusCode() const;
    // The rows' events, oldest first, each at its first occurrence, joined
    // by " -> ".
    QString eventSummary() const;
    // Whether the line is about speech to text: an "stt_" event, or an
    // error without a text snippet (a spoken text's rows always carry it,
    // a recording's errors never do).
    bool isSpeechToText() const;
};

// Rows newest first become lines newest first. A row joins the line before it
// when its snippet is not blank and the same, its session the same (two
// missing ones are the same) and its time at most 120 seconds from the
// line's first row; else it starts a line.
std::vector<TtsLogGroup> groupTtsLogEntries(const QList<TtsLogEntry> &entries);

} // namespace corvida
