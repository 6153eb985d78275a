#include "services/logs/llm_log_view_data.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

QDateTime at(int seconds)
{
    return QDateTime(QDate(2026, 3, 1), QTime(10, 0)).addSecs(seconds);
}

LlmLogDbAttemptInput record(const QString &hash, int seconds, const QString &prompt)
{
    return {.createdAt = at(seconds),
            .callHash = hash,
            .promptName = QStringLiteral("learn"),
            .renderedPrompt = prompt,
            .model = QStringLiteral("model-db"),
            .baseUrl = QStringLiteral("https://db.example.test/v1"),
            .responseText = QStringLiteral("reply to ") + prompt,
            .latencyMs = 900,
            .mode = QStringLiteral("LIVE_RECORD")};
}

// A log line; "ok" and "error" lines carry a latency (model attempts), the
// others ("retry", "persist", "ui_commit") do not.
LlmLogFileEventInput line(const std::optional<QString> &hash, int seconds, const QString &status)
{
    LlmLogFileEventInput event{.createdAt = at(seconds),
                               .promptName = QStringLiteral("learn"),
                               .model = QStringLiteral("model-line"),
                               .baseUrl = QStringLiteral("https://line.example.test/v1"),
                               .mode = QStringLiteral("LIVE_RECORD"),
                               .status = status,
                               .callHash = hash};
    event.metadata["latency_ms"] =
        status == QLatin1String("ok") || status == QLatin1String("error") ? Json(120) : Json(nullptr);
    return event;
}

// Entries newest first in brackets, each event as its status (or "db" for a
// record alone) with ":<prompt>" when it carries one.
QString describe(const std::vector<LlmLogViewEntry> &entries)
{
    QStringList out;
    for (const LlmLogViewEntry &entry : entries) {
        QStringList events;
        for (const LlmLogViewEvent &event : entry.events()) {
            QString text = event.status.isEmpty() ? QStringLiteral("db") : event.status;
            if (event.renderedPrompt) {
                text += u':' + *event.renderedPrompt;
            }
            events << text;
        }
        out << u'[' + events.join(u' ') + u']';
    }
    return out.join(u' ');
}

const QString kH = QStringLiteral("h1");

} // namespace

TEST(LlmLogViewData, LinesAndRecordsFormOneEntryPerCall)
{
    struct Case {
        const char *name;
        std::vector<LlmLogDbAttemptInput> records;
        std::vector<LlmLogFileEventInput> lines;
        QString expected;
    };
    const Case cases[] = {
        {"a line without a hash is its own entry, also at the same time as others",
         {},
         {line(std::nullopt, 5, QStringLiteral("ok")), line(std::nullopt, 5, QStringLiteral("ui_commit")),
          line(kH, 5, QStringLiteral("ok"))},
         QStringLiteral("[ok] [ui_commit] [ok]")},
        {"two attempts with nothing between are two calls",
         {},
         {line(kH, 1, QStringLiteral("error")), line(kH, 2, QStringLiteral("ok"))},
         QStringLiteral("[ok] [error]")},
        {"a retry notice between attempts keeps them in one call",
         {},
         {line(kH, 1, QStringLiteral("error")), line(kH, 2, QStringLiteral("retry")), line(kH, 3, QStringLiteral("ok"))},
         QStringLiteral("[error retry ok]")},
        {"a notice before the first attempt opens the call",
         {},
         {line(kH, 1, QStringLiteral("retry")), line(kH, 2, QStringLiteral("ok")), line(kH, 3, QStringLiteral("persist"))},
         QStringLiteral("[retry ok persist]")},
        {"records are consumed oldest first by the attempts in time order",
         {record(kH, 9, QStringLiteral("second")), record(kH, 1, QStringLiteral("first"))},
         {line(kH, 30, QStringLiteral("ok")), line(kH, 10, QStringLiteral("error")), line(kH, 20, QStringLiteral("error"))},
         QStringLiteral("[ok] [error:second] [error:first]")},
        {"a record no line carries is an entry of its own",
         {record(QStringLiteral("other"), 50, QStringLiteral("alone")), record(kH, 1, QStringLiteral("used"))},
         {line(kH, 2, QStringLiteral("ok"))},
         QStringLiteral("[db:alone] [ok:used]")},
        {"a record only notices carry is left unconsumed",
         {record(kH, 1, QStringLiteral("kept"))},
         {line(kH, 2, QStringLiteral("retry")), line(kH, 3, QStringLiteral("persist"))},
         QStringLiteral("[retry persist] [db:kept]")},
        {"a record without a hash is never consumed",
         {record(QStringLiteral("  "), 1, QStringLiteral("blank"))},
         {line(QStringLiteral("  "), 2, QStringLiteral("ok"))},
         QStringLiteral("[ok] [db:blank]")},
        {"hashes are compared trimmed",
         {record(QStringLiteral(" h1 "), 1, QStringLiteral("padded"))},
         {line(kH, 2, QStringLiteral("ok"))},
         QStringLiteral("[ok:padded]")},
        {"no records and no lines give no entries", {}, {}, QString()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(describe(buildLlmLogViewEntries(c.records, c.lines)), c.expected) << c.name;
    }
}

TEST(LlmLogViewData, ConsumedRecordsFillTheEventAndLeftoversAreMarked)
{
    LlmLogDbAttemptInput consumed = record(kH, 1, QStringLiteral("asked"));
    consumed.kpKey = QStringLiteral("1.2");
    consumed.parseValid = false;
    LlmLogDbAttemptInput leftover = record(QStringLiteral(""), 40, QStringLiteral("lost"));
    leftover.latencyMs.reset();
    LlmLogFileEventInput attempt = line(kH, 2, QStringLiteral("ok"));
    attempt.mode = QStringLiteral("  ");
    attempt.kpKey = QStringLiteral("9.9");
    attempt.parseValid = true;
    const auto entries = buildLlmLogViewEntries({consumed, leftover}, {attempt});
    ASSERT_EQ(entries.size(), 2u);

    const LlmLogViewEvent &alone = entries[0].events().front();
    EXPECT_EQ(alone.status, QString());
    EXPECT_EQ(alone.metadata, Json::parse(R"({"source":"llm_calls_only","latency_ms":null})"));
    EXPECT_EQ(alone.renderedPrompt, QStringLiteral("lost"));

    const LlmLogViewEvent &merged = entries[1].events().front();
    EXPECT_EQ(merged.createdAt, at(2));
    EXPECT_EQ(merged.model, QStringLiteral("model-db"));
    EXPECT_EQ(merged.kpKey, QStringLiteral("1.2"));
    EXPECT_EQ(merged.parseValid, false);
    EXPECT_EQ(merged.mode, QStringLiteral("LIVE_RECORD")); // a blank line mode gives way to the record's
    EXPECT_EQ(merged.responseText, QStringLiteral("reply to asked"));
    EXPECT_EQ(merged.metadata["latency_ms"], 120);
}

TEST(LlmLogViewData, APersistLineTakesItsPeopleFromTheHashsFirstRecord)
{
    LlmLogDbAttemptInput identity = record(kH, 1, QStringLiteral("asked"));
    identity.teacherId = 7;
    identity.teacherName = QStringLiteral("Tia");
    LlmLogDbAttemptInput later = record(kH, 3, QStringLiteral("again"));
    later.teacherId = 8;
    later.teacherName = QStringLiteral("Other");
    LlmLogFileEventInput persist = line(kH, 5, QStringLiteral("persist"));
    persist.teacherId = 70;
    persist.studentId = 9;
    persist.studentName = QStringLiteral("Sam");
    const auto entries =
        buildLlmLogViewEntries({identity, later}, {line(kH, 2, QStringLiteral("error")), line(kH, 4, QStringLiteral("retry")),
                                                   line(kH, 4, QStringLiteral("ok")), persist});
    ASSERT_EQ(entries.size(), 1u) << describe(entries).toStdString();
    const LlmLogViewEvent &stored = entries[0].events().back();
    EXPECT_EQ(stored.status, QStringLiteral("persist"));
    EXPECT_EQ(stored.teacherId, 7);                      // the identity record's, not the line's
    EXPECT_EQ(stored.teacherName, QStringLiteral("Tia"));
    EXPECT_EQ(stored.studentId, 9);                      // the identity record has none: the line's
    EXPECT_EQ(stored.studentName, QStringLiteral("Sam"));
    EXPECT_FALSE(stored.renderedPrompt);
    EXPECT_EQ(entries[0].teacherName(), QStringLiteral("Tia"));
    EXPECT_EQ(entries[0].studentId(), 9);
}

TEST(LlmLogViewData, ExchangeRecordsNestJsonAndLeaveBlanksOut)
{
    auto entryOf = [](const std::vector<LlmLogViewEvent> &events) {
        return LlmLogViewEntry(QList<LlmLogViewEvent>(events.begin(), events.end()));
    };
    LlmLogViewEvent json;
    json.renderedPrompt = QStringLiteral("Explain.");
    json.responseText = QStringLiteral(R"( {"text":"Hi","steps":["a",{"inner":"[1, 2]"}],"none":null} )");
    json.metadata["reasoning_text"] = R"({"reasoning_text":"thought"})";
    LlmLogViewEvent broken;
    broken.responseText = QStringLiteral(" {not json");
    broken.metadata["reasoning_text"] = "  plain thought ";
    LlmLogViewEvent blank;
    blank.renderedPrompt = QStringLiteral("Ask.");
    blank.responseText = QStringLiteral("   ");
    LlmLogViewEvent empty;
    empty.metadata["reasoning_text"] = nullptr;

    const Json record = entryOf({json, broken, blank, empty}).toExchangeRecord();
    EXPECT_EQ(record, Json::parse(R"({"attempts":[
        {"request":"Explain.","response":{"text":"Hi","steps":["a",{"inner":[1,2]}]},"reasoning":"thought"},
        {"response":" {not json","reasoning":"  plain thought "},
        {"request":"Ask."}]})"));
    EXPECT_EQ(entryOf({empty}).toExchangeRecord(), Json::parse(R"({"attempts":[]})"));

    // Keys keep their order; two spaces of indent.
    EXPECT_EQ(llmLogExchangeText(entryOf({blank})),
              QStringLiteral("{\n  \"attempts\": [\n    {\n      \"request\": \"Ask.\"\n    }\n  ]\n}"));
}

TEST(LlmLogViewData, AccessorsReadTheLatestValues)
{
    auto event = [](int seconds, const QString &mode, const QString &status, std::optional<bool> parseValid) {
        LlmLogViewEvent e;
        e.createdAt = at(seconds);
        e.mode = mode;
        e.status = status;
        e.parseValid = parseValid;
        return e;
    };
    LlmLogViewEvent first = event(1, QStringLiteral("LIVE_RECORD"), QString(), true);
    first.model = QStringLiteral(" model-a ");
    first.kpKey = QStringLiteral("1.1");
    LlmLogViewEvent second = event(2, QStringLiteral("APP"), QString(), std::nullopt);
    second.kpKey = QStringLiteral("  ");
    const LlmLogViewEntry ok({first, second, event(3, QStringLiteral(" APP "), QStringLiteral("  "), std::nullopt)});
    EXPECT_EQ(ok.modeSummary(), QStringLiteral("LIVE_RECORD + APP"));
    EXPECT_EQ(ok.status(), QStringLiteral("ok"));
    EXPECT_EQ(ok.model(), QStringLiteral("model-a"));
    EXPECT_EQ(ok.kpKey(), QStringLiteral("1.1"));
    EXPECT_EQ(ok.callHash(), QString());
    EXPECT_EQ(ok.action(), std::nullopt);
    EXPECT_EQ(ok.createdAt(), at(3));

    const LlmLogViewEntry failed({event(1, QString(), QString(), true), event(2, QString(), QString(), false)});
    EXPECT_EQ(failed.status(), std::nullopt);
    EXPECT_EQ(failed.parseValid(), false);
    const LlmLogViewEntry stated({event(1, QString(), QStringLiteral("error"), false), event(2, QString(), QString(), true)});
    EXPECT_EQ(stated.status(), QStringLiteral("error"));
}
