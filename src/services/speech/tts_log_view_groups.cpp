#include "services/speech/tts_log_view_groups.h"

#include <algorithm>
#include <cstdlib>

namespace corvida {

namespace {

constexpr qint64 kGroupWindowMs = 120 * 1000;

QString snippetOf(const TtsLogEntry &entry)
{
    return entry.textSnippet.value_or(QString()).trimmed();
}

} // namespace

QList<TtsLogEntry> TtsLogGroup::orderedEntries() const
{
    QList<TtsLogEntry> ordered = entries;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TtsLogEntry &a, const TtsLogEntry &b) { return a.createdAt < b.createdAt; });
    return ordered;
}

std::optional<qint64> TtsLogGroup::statusCode() const
{
    std::optional<qint64> code;
    std::optional<QDateTime> newest;
    for (const TtsLogEntry &entry : entries) {
        if (entry.statusCode && (!newest || entry.createdAt > *newest)) {
            code = entry.statusCode;
            newest = entry.createdAt;
        }
    }
    return code;
}

QString TtsLogGroup::eventSummary() const
{
    QStringList events;
    for (const TtsLogEntry &entry : orderedEntries()) {
        if (!events.contains(entry.event)) {
            events.append(entry.event);
        }
    }
    return events.join(QStringLiteral(" -> "));
}

bool TtsLogGroup::isSpeechToText() const
{
    const auto recordingEvent = [](const TtsLogEntry &entry) {
        return entry.event.startsWith(QLatin1String("stt_"));
    };
    if (std::any_of(entries.begin(), entries.end(), recordingEvent)) {
        return true;
    }
    return !textSnippet && std::all_of(entries.begin(), entries.end(), [](const TtsLogEntry &entry) {
        return entry.event == QLatin1String("error");
    });
}

std::vector<TtsLogGroup> groupTtsLogEntries(const QList<TtsLogEntry> &entries)
{
    std::vector<TtsLogGroup> groups;
    for (const TtsLogEntry &entry : entries) {
        const QString snippet = snippetOf(entry);
        if (!groups.empty()) {
            TtsLogGroup &last = groups.back();
            if (!snippet.isEmpty() && last.textSnippet == snippet && entry.sessionId == last.sessionId &&
                std::abs(last.createdAt.msecsTo(entry.createdAt)) <= kGroupWindowMs) {
                last.entries.append(entry);
                continue;
            }
        }
        groups.push_back({.createdAt = entry.createdAt,
                          .sessionId = entry.sessionId,
                          .textSnippet = snippet.isEmpty() ? std::nullopt : std::optional<QString>(snippet),
                          .model = entry.model.value_or(QString()),
                          .voice = entry.voice.value_or(QString()),
                          .baseUrl = entry.baseUrl.value_or(QString()),
                          .entries = {entry}});
    }
    return groups;
}

} // namespace corvida
