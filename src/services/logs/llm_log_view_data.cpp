/*
 * Joins database records and log-file lines about the same LLM calls into one list of entries,
 * newest first. The builder pairs them by call hash in time order: a line that stands for a model
 * attempt uses up the next record of its hash, other lines borrow only ids and names, and unused
 * records become entries of their own. An entry keeps its events oldest first, and most of its
 * getters search from the newest back to one that has a value. The exchange text takes a separate
 * path, which decodes JSON held in strings and leaves out what is empty.
 */
#include "services/logs/llm_log_view_data.h"

#include <QHash>

#include <algorithm>
#include <functional>
#include <numeric>

namespace corvida {

namespace {

// A value counts as absent when missing or null.
bool present(const Json &value)
{
    return !value.is_null();
}

bool isBlankText(const Json &value)
{
    return value.is_string() && json::toQString(value).trimmed().isEmpty();
}

// Leaves the key out for nullopt, null and blank text. An event with nothing to show thus becomes
// an empty object, which the entry's exchange record can recognise and skip.
void put(Json &map, const char *key, const std::optional<Json> &value)
{
    if (value && present(*value) && !isBlankText(*value)) {
        map[key] = *value;
    }
}

// Returns a reference into the metadata, so the caller has to keep that object alive. The static
// null stands in for a missing key and for metadata that is not an object.
const Json &metadataValue(const Json &metadata, const char *key)
{
    static const Json kNull;
    if (!metadata.is_object()) {
        return kNull;
    }
    const auto found = metadata.find(key);
    return found == metadata.end() ? kNull : *found;
}

// JSON held as text (a reply, a reasoning record) is decoded so it shows
// nested, not escaped. `depth` is what nesting may still be added: text inside
// decoded JSON may hold JSON again, and a reply is outside input.
std::optional<Json> normalizeJsonValue(const Json &value, int depth = kMaxJsonDepth)
{
    if (!present(value)) {
        return std::nullopt;
    }
    if (value.is_string()) {
        const QString text = json::toQString(value);
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty()) {
            return std::nullopt;
        }
        // Only objects and arrays are decoded, so a reply of "42" stays text. Text that merely
        // looks like JSON, or would nest too deeply, falls through and is returned unchanged,
        // outer spaces included.
        if (trimmed.startsWith(u'{') || trimmed.startsWith(u'[')) {
            std::optional<Json> decoded = tryParseJson(trimmed);
            if (decoded && jsonDepthWithin(*decoded, depth)) {
                // The decoded value takes the place of its text, so the depth stays the same here
                // and drops by one only for members and elements. A member "a" holding the text
                // {"b":1} ends up as {"a":{"b":1}}.
                return normalizeJsonValue(*decoded, depth);
            }
        }
        return value;
    }
    if (value.is_object()) {
        Json map = Json::object();
        for (const auto &item : value.items()) {
            // Null and blank members are left out, but empty containers stay: {"a":null,"b":"
            // ","c":[]} becomes {"c":[]}.
            if (std::optional<Json> normalized = normalizeJsonValue(item.value(), depth - 1)) {
                map[item.key()] = std::move(*normalized);
            }
        }
        return map;
    }
    if (value.is_array()) {
        Json list = Json::array();
        for (const Json &element : value) {
            // Dropped elements leave no gap, so positions can shift: ["x",null,"y"] becomes
            // ["x","y"].
            if (std::optional<Json> normalized = normalizeJsonValue(element, depth - 1)) {
                list.push_back(std::move(*normalized));
            }
        }
        return list;
    }
    return value;
}

// Accepts plain text, an object with a reasoning_text member, or text that decodes to such an
// object: the string {"reasoning_text":"why"} gives "why". Other objects, arrays, numbers and
// flags give nullopt.
std::optional<Json> extractReasoningContent(const Json &value)
{
    std::optional<Json> normalized = normalizeJsonValue(value);
    if (!normalized) {
        return std::nullopt;
    }
    if (normalized->is_object()) {
        const auto found = normalized->find("reasoning_text");
        if (found != normalized->end() && present(*found)) {
            return *found;
        }
    }
    if (normalized->is_string() && !json::toQString(*normalized).trimmed().isEmpty()) {
        return normalized;
    }
    return std::nullopt;
}

// Searches from the back, so it relies on events being oldest first. What counts is whether a
// value is there, not whether it is true: a newest parse verdict of false wins over an earlier
// true.
template <typename T>
std::optional<T> latestValue(const QList<LlmLogViewEvent> &events, std::optional<T> LlmLogViewEvent::*field)
{
    for (auto event = events.crbegin(); event != events.crend(); ++event) {
        if ((*event).*field) {
            return (*event).*field;
        }
    }
    return std::nullopt;
}

// Unlike latestValue, this passes over blank texts as well as absent ones, and it returns the text
// trimmed.
std::optional<QString> latestNonEmpty(const QList<LlmLogViewEvent> &events,
                                      const std::function<QString(const LlmLogViewEvent &)> &text)
{
    for (auto event = events.crbegin(); event != events.crend(); ++event) {
        const QString trimmed = text(*event).trimmed();
        if (!trimmed.isEmpty()) {
            return trimmed;
        }
    }
    return std::nullopt;
}

std::optional<QString> latestNonEmpty(const QList<LlmLogViewEvent> &events,
                                      std::optional<QString> LlmLogViewEvent::*field)
{
    return latestNonEmpty(events, [field](const LlmLogViewEvent &event) { return (event.*field).value_or(QString()); });
}

QString latestNonEmpty(const QList<LlmLogViewEvent> &events, QString LlmLogViewEvent::*field)
{
    return latestNonEmpty(events, [field](const LlmLogViewEvent &event) { return event.*field; }).value_or(QString());
}

// Keeps the order of first appearance and compares the trimmed text with regard to case: "a", " a"
// and "b" give "a + b".
QString joinUnique(const QList<LlmLogViewEvent> &events)
{
    QStringList kept;
    for (const LlmLogViewEvent &event : events) {
        const QString mode = event.mode.trimmed();
        if (!mode.isEmpty() && !kept.contains(mode)) {
            kept.append(mode);
        }
    }
    return kept.join(QStringLiteral(" + "));
}

// Any one sign of a reply is enough: a latency (0 included), a parse verdict of either kind,
// reasoning text or the status "ok". The answer decides whether a line uses up a database record
// and whether it may open a new entry for its hash.
bool isModelAttempt(const LlmLogFileEventInput &event)
{
    if (present(metadataValue(event.metadata, "latency_ms"))) {
        return true;
    }
    if (event.parseValid) {
        return true;
    }
    const Json &reasoning = metadataValue(event.metadata, "reasoning_text");
    if (reasoning.is_string() && !json::toQString(reasoning).trimmed().isEmpty()) {
        return true;
    }
    return event.status.trimmed().toLower() == QLatin1String("ok");
}

// Chooses by presence, not by truth: a parse verdict of false in the first place is returned even
// when the second is true.
template <typename T>
std::optional<T> firstOf(const std::optional<T> &a, const std::optional<T> &b)
{
    return a ? a : b;
}

template <typename T>
std::optional<T> firstOf(const std::optional<T> &a, const std::optional<T> &b, const std::optional<T> &c)
{
    return a ? a : (b ? b : c);
}

// A field of a record that may be none.
template <typename T>
std::optional<T> fieldOf(const LlmLogDbAttemptInput *attempt, std::optional<T> LlmLogDbAttemptInput::*field)
{
    // Without a record the result is nullopt, which makes firstOf go on to the next source.
    return attempt ? attempt->*field : std::nullopt;
}

// The consumed record is the one this line uses up. The identity is the first record given for the
// hash and may describe another attempt, so it lends only ids and names, not prompt, model or
// verdict. Time, status and metadata come from the line in each case.
LlmLogViewEvent mergeEvent(const LlmLogDbAttemptInput *consumed, const LlmLogDbAttemptInput *identity,
                           const LlmLogFileEventInput &line, const QString &hash)
{
    using Record = LlmLogDbAttemptInput;
    LlmLogViewEvent event;
    event.createdAt = line.createdAt;
    event.status = line.status;
    event.metadata = line.metadata;
    event.promptName = consumed ? consumed->promptName : line.promptName;
    event.model = consumed ? consumed->model : line.model;
    event.baseUrl = consumed ? consumed->baseUrl : line.baseUrl;
    event.kpKey = firstOf(fieldOf(consumed, &Record::kpKey), line.kpKey);
    event.action = firstOf(fieldOf(consumed, &Record::action), line.action);
    event.parseValid = firstOf(fieldOf(consumed, &Record::parseValid), line.parseValid);
    // Here the line comes first and the record is the fallback, the reverse of the fields above.
    if (!line.mode.trimmed().isEmpty()) {
        event.mode = line.mode;
    } else {
        event.mode = consumed ? consumed->mode : QString();
    }
    event.callHash = hash;
    event.teacherId =
        firstOf(fieldOf(consumed, &Record::teacherId), fieldOf(identity, &Record::teacherId), line.teacherId);
    event.studentId =
        firstOf(fieldOf(consumed, &Record::studentId), fieldOf(identity, &Record::studentId), line.studentId);
    event.teacherName =
        firstOf(fieldOf(consumed, &Record::teacherName), fieldOf(identity, &Record::teacherName), line.teacherName);
    event.studentName =
        firstOf(fieldOf(consumed, &Record::studentName), fieldOf(identity, &Record::studentName), line.studentName);
    // Prompt and response are set only from a consumed record; a line that used none up shows
    // neither.
    if (consumed) {
        event.renderedPrompt = consumed->renderedPrompt;
        event.responseText = consumed->responseText;
    }
    return event;
}

// Sets no status, so LlmLogViewEntry::status falls back on the parse verdict for such an entry.
// The source put into the metadata marks that no log line stands behind it.
LlmLogViewEvent eventOfAttemptAlone(const LlmLogDbAttemptInput &attempt)
{
    LlmLogViewEvent event;
    event.createdAt = attempt.createdAt;
    event.promptName = attempt.promptName;
    event.model = attempt.model;
    event.baseUrl = attempt.baseUrl;
    event.mode = attempt.mode;
    event.callHash = attempt.callHash;
    event.teacherId = attempt.teacherId;
    event.studentId = attempt.studentId;
    event.teacherName = attempt.teacherName;
    event.studentName = attempt.studentName;
    event.kpKey = attempt.kpKey;
    event.action = attempt.action;
    event.renderedPrompt = attempt.renderedPrompt;
    event.responseText = attempt.responseText;
    event.parseValid = attempt.parseValid;
    event.metadata = Json::object();
    event.metadata["source"] = "llm_calls_only";
    event.metadata["latency_ms"] = attempt.latencyMs ? Json(*attempt.latencyMs) : Json(nullptr);
    return event;
}

// An entry in the making. A line that is no model attempt sets acceptsNextAttempt and an attempt
// clears it, so a further attempt joins only if some other line came in between.
struct Group {
    QList<LlmLogViewEvent> events;
    bool hasModelAttempt = false;
    bool acceptsNextAttempt = false;
};

// The records of one call hash: the first one given (its identity) and those
// not yet consumed, oldest first from `next`.
struct HashRecords {
    // Stays empty for a hash that was met only in log lines.
    std::optional<std::size_t> identity;
    std::vector<std::size_t> pending;
    std::size_t next = 0;
    // The group that further lines of this hash join, held as an index because the groups may move
    // in memory as their vector grows.
    std::optional<std::size_t> currentGroup;
};

// Times as milliseconds, taken once: comparing local QDateTimes converts
// them on every comparison.
std::vector<qint64> timeKeys(std::size_t count, const std::function<const QDateTime &(std::size_t)> &time)
{
    std::vector<qint64> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        keys[i] = time(i).toMSecsSinceEpoch();
    }
    return keys;
}

// Sorts indexes and leaves the data in place. Equal times keep the order given: keys {5, 3, 5}
// with order {0, 1, 2} give {1, 0, 2}.
std::vector<std::size_t> orderByTime(const std::vector<qint64> &keys, std::vector<std::size_t> order)
{
    std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

} // namespace

Json LlmLogViewEvent::toExchangeRecord() const
{
    Json record = Json::object();
    // The request stays text even when it holds JSON; only the response and the reasoning are
    // decoded.
    put(record, "request", renderedPrompt ? std::optional<Json>(toStd(*renderedPrompt)) : std::nullopt);
    put(record, "response", responseText ? normalizeJsonValue(Json(toStd(*responseText))) : std::nullopt);
    put(record, "reasoning", extractReasoningContent(metadataValue(metadata, "reasoning_text")));
    return record;
}

LlmLogViewEntry::LlmLogViewEntry(QList<LlmLogViewEvent> events)
    : m_events(std::move(events))
{
}

QDateTime LlmLogViewEntry::createdAt() const
{
    // The last event is the newest, since events are kept oldest first. An entry without events
    // gives an invalid time.
    return m_events.isEmpty() ? QDateTime() : m_events.back().createdAt;
}

std::optional<qint64> LlmLogViewEntry::teacherId() const
{
    return latestValue(m_events, &LlmLogViewEvent::teacherId);
}

std::optional<qint64> LlmLogViewEntry::studentId() const
{
    return latestValue(m_events, &LlmLogViewEvent::studentId);
}

std::optional<bool> LlmLogViewEntry::parseValid() const
{
    return latestValue(m_events, &LlmLogViewEvent::parseValid);
}

std::optional<QString> LlmLogViewEntry::teacherName() const
{
    return latestNonEmpty(m_events, &LlmLogViewEvent::teacherName);
}

std::optional<QString> LlmLogViewEntry::studentName() const
{
    return latestNonEmpty(m_events, &LlmLogViewEvent::studentName);
}

std::optional<QString> LlmLogViewEntry::action() const
{
    return latestNonEmpty(m_events, &LlmLogViewEvent::action);
}

std::optional<QString> LlmLogViewEntry::kpKey() const
{
    return latestNonEmpty(m_events, &LlmLogViewEvent::kpKey);
}

QString LlmLogViewEntry::model() const
{
    return latestNonEmpty(m_events, &LlmLogViewEvent::model);
}

QString LlmLogViewEntry::promptName() const
{
    return latestNonEmpty(m_events, &LlmLogViewEvent::promptName);
}

QString LlmLogViewEntry::callHash() const
{
    return latestNonEmpty(m_events, &LlmLogViewEvent::callHash);
}

QString LlmLogViewEntry::baseUrl() const
{
    return latestNonEmpty(m_events, &LlmLogViewEvent::baseUrl);
}

std::optional<QString> LlmLogViewEntry::status() const
{
    const QString status = latestNonEmpty(m_events, &LlmLogViewEvent::status);
    if (!status.isEmpty()) {
        return status;
    }
    // Only a verdict of true stands in for a missing status; false or no verdict leaves the status
    // unknown.
    if (parseValid() == true) {
        return QStringLiteral("ok");
    }
    return std::nullopt;
}

QString LlmLogViewEntry::modeSummary() const
{
    return joinUnique(m_events);
}

Json LlmLogViewEntry::toExchangeRecord() const
{
    Json attempts = Json::array();
    for (const LlmLogViewEvent &event : m_events) {
        Json record = event.toExchangeRecord();
        // Events with nothing to show are left out, so the array can be shorter than the list of
        // events, or empty.
        if (!record.empty()) {
            attempts.push_back(std::move(record));
        }
    }
    Json record = Json::object();
    record["attempts"] = std::move(attempts);
    return record;
}

// Take records R1 and R2 and three lines, all of one hash: attempt, other line, attempt. The first
// attempt uses up R1 and opens a group, the other line joins it, and the second attempt uses up R2
// and stays, which makes one entry of three events. Without the line in between, the second
// attempt opens a group of its own and two entries result.
std::vector<LlmLogViewEntry> buildLlmLogViewEntries(const std::vector<LlmLogDbAttemptInput> &dbAttempts,
                                                    const std::vector<LlmLogFileEventInput> &fileEvents)
{
    const std::vector<qint64> attemptTimes =
        timeKeys(dbAttempts.size(), [&](std::size_t i) -> const QDateTime & { return dbAttempts[i].createdAt; });

    // 1-2. Records by hash in the order given, each hash's pending ones oldest first.
    QHash<QString, std::size_t> hashSlots;
    // The map holds indexes into this vector, which keeps the hashes in the order first seen.
    // Walking the QHash instead would give no fixed order for leftovers of equal time.
    std::vector<HashRecords> hashes;
    std::vector<std::size_t> unmatched;
    for (std::size_t i = 0; i < dbAttempts.size(); ++i) {
        const QString hash = dbAttempts[i].callHash.trimmed();
        // Without a hash no line can claim the record, so it goes straight to the leftovers.
        if (hash.isEmpty()) {
            unmatched.push_back(i);
            continue;
        }
        auto slot = hashSlots.constFind(hash);
        if (slot == hashSlots.constEnd()) {
            slot = hashSlots.insert(hash, hashes.size());
            // Taken in the order given, before the sort below, so the identity need not be the
            // oldest record.
            hashes.emplace_back().identity = i;
        }
        hashes[*slot].pending.push_back(i);
    }
    for (HashRecords &records : hashes) {
        records.pending = orderByTime(attemptTimes, std::move(records.pending));
    }

    // 3. The log lines oldest first.
    const std::vector<qint64> lineTimes =
        timeKeys(fileEvents.size(), [&](std::size_t i) -> const QDateTime & { return fileEvents[i].createdAt; });
    std::vector<std::size_t> lineOrder(fileEvents.size());
    std::iota(lineOrder.begin(), lineOrder.end(), std::size_t(0));
    lineOrder = orderByTime(lineTimes, std::move(lineOrder));

    // 4. Each line joins its hash's group or opens one.
    std::vector<Group> groups;
    // Runs parallel to the groups: groupTimes[g][i] is the time of event i in group g. Both have
    // to grow together, because the final ordering uses the indexes of one on the other.
    std::vector<std::vector<qint64>> groupTimes;
    for (const std::size_t index : lineOrder) {
        const LlmLogFileEventInput &line = fileEvents[index];
        const QString hash = line.callHash.value_or(QString()).trimmed();
        const bool modelAttempt = isModelAttempt(line);
        HashRecords *records = nullptr;
        if (!hash.isEmpty()) {
            if (const auto slot = hashSlots.constFind(hash); slot != hashSlots.constEnd()) {
                records = &hashes[*slot];
            }
        }
        const LlmLogDbAttemptInput *consumed = nullptr;
        // Attempts and records are paired oldest with oldest. Once the records run out, later
        // attempts show the line's own data and the identity's ids and names.
        if (modelAttempt && records && records->next < records->pending.size()) {
            consumed = &dbAttempts[records->pending[records->next++]];
        }
        const LlmLogDbAttemptInput *identity =
            records && records->identity ? &dbAttempts[*records->identity] : nullptr;
        LlmLogViewEvent event = mergeEvent(consumed, identity, line, hash);

        std::size_t target = 0;
        // Nothing ties lines without a hash together, so each becomes an entry of its own.
        if (hash.isEmpty()) {
            target = groups.size();
            groups.emplace_back();
            groupTimes.emplace_back();
        } else {
            if (!records) {
                // A hash no record carries still groups its lines.
                hashSlots.insert(hash, hashes.size());
                hashes.emplace_back();
                // Fetched only after emplace_back, which may move the elements and leave earlier
                // pointers into the vector dangling.
                records = &hashes.back();
            }
            const std::optional<std::size_t> current = records->currentGroup;
            const bool split = current && modelAttempt && groups[*current].hasModelAttempt &&
                               !groups[*current].acceptsNextAttempt;
            if (current && !split) {
                target = *current;
            } else {
                target = groups.size();
                groups.emplace_back();
                groupTimes.emplace_back();
                // Later lines of this hash now go to the new group; the previous one gets no more.
                records->currentGroup = target;
            }
        }
        Group &group = groups[target];
        group.events.append(std::move(event));
        groupTimes[target].push_back(lineTimes[index]);
        if (modelAttempt) {
            group.hasModelAttempt = true;
            group.acceptsNextAttempt = false;
        } else {
            group.acceptsNextAttempt = true;
        }
    }

    // 5. Records no model-attempt line consumed, oldest first, one entry each.
    std::vector<std::size_t> leftovers = unmatched;
    // Records before next are already shown through a line, so only the tail of each list is left.
    // The sort below then mixes these with the records that have no hash.
    for (const HashRecords &records : hashes) {
        leftovers.insert(leftovers.end(), records.pending.begin() + qsizetype(records.next), records.pending.end());
    }
    for (const std::size_t index : orderByTime(attemptTimes, std::move(leftovers))) {
        Group group;
        group.hasModelAttempt = true;
        group.events.append(eventOfAttemptAlone(dbAttempts[index]));
        groups.push_back(std::move(group));
        groupTimes.push_back({attemptTimes[index]});
    }

    // 6. Events oldest first within an entry, entries newest first.
    std::vector<std::size_t> entryOrder;
    std::vector<qint64> latest(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // An empty group has no largest time; max_element would return the end iterator, which
        // must not be dereferenced.
        if (groups[g].events.isEmpty()) {
            continue;
        }
        entryOrder.push_back(g);
        latest[g] = *std::max_element(groupTimes[g].begin(), groupTimes[g].end());
    }
    // Entries of equal time keep the order in which their groups were made, so those from log
    // lines come before leftover records.
    std::stable_sort(entryOrder.begin(), entryOrder.end(),
                     [&latest](std::size_t a, std::size_t b) { return latest[a] > latest[b]; });

    std::vector<LlmLogViewEntry> entries;
    entries.reserve(entryOrder.size());
    for (const std::size_t g : entryOrder) {
        QList<LlmLogViewEvent> &events = groups[g].events;
        const std::vector<qint64> &times = groupTimes[g];
        // The lines were handed out in time order, so the times are sorted already. The branch
        // upholds the oldest-first rule that createdAt and the getters depend on, should the
        // filling above change.
        if (!std::is_sorted(times.begin(), times.end())) {
            std::vector<std::size_t> order(events.size());
            std::iota(order.begin(), order.end(), std::size_t(0));
            order = orderByTime(times, std::move(order));
            QList<LlmLogViewEvent> sorted;
            sorted.reserve(events.size());
            for (const std::size_t i : order) {
                sorted.append(std::move(events[qsizetype(i)]));
            }
            events = std::move(sorted);
        }
        entries.emplace_back(std::move(events));
    }
    return entries;
}

QString llmLogExchangeText(const LlmLogViewEntry &entry)
{
    const Json record = entry.toExchangeRecord();
    Json kept = Json::object();
    // Drops null and blank members at the top level only. An array is neither, so an entry with
    // nothing to show still gives an object with an empty attempts list.
    for (const auto &item : record.items()) {
        if (present(item.value()) && !isBlankText(item.value())) {
            kept[item.key()] = item.value();
        }
    }
    return dumpJson(kept, 2);
}

} // namespace corvida
