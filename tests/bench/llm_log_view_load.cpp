// The LLM log viewer's load of 10,000 recorded calls with their 20,000 log
// lines (an answer and its stored reply each), sealed for the signed-in
// teacher: read, decrypted, filtered, named, merged and filed into sections.
// The reference is the two repositories' plain read of the same rows in the
// same run (the database listing and the log read, which already decrypts
// every line). The viewer may add the records' own decryption and the merge,
// and stays within 1.75 times the plain read (it measures 1.2 to 1.6 on a
// busy machine; the records add about a fifth more fields to decrypt).
#include "db/app_database.h"
#include "security/log_crypto_service.h"
#include "services/logs/llm_log_repository.h"
#include "services/logs/llm_log_view_loader.h"
#include "support/log_seeds.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>

using namespace corvida;

namespace {

constexpr int kCalls = 10000;
constexpr int kStudents = 25;
constexpr int kRepeats = 5;
constexpr double kGoal = 1.75;

} // namespace

TEST(LlmLogViewLoadBenchmark, TenThousandCallsAgainstThePlainRead)
{
    LogCryptoService &crypto = LogCryptoService::instance();
    std::shared_ptr<AppDatabase> db = AppDatabase::open();
    const qint64 teacher = db->createUser({.username = QStringLiteral("tia"), .pinHash = QStringLiteral("h"),
                                           .role = QStringLiteral("teacher")});
    std::vector<qint64> students;
    for (int i = 0; i < kStudents; ++i) {
        students.push_back(db->createUser({.username = QStringLiteral("student-%1").arg(i), .pinHash = QStringLiteral("h"),
                                           .role = QStringLiteral("student")}));
    }
    test::run(crypto.activate(QStringLiteral("pw"), QStringLiteral("teacher"), teacher));

    const QString logPath = QDir(test::testRoot()).filePath(QStringLiteral("logs/llm_logs.jsonl"));
    auto log = std::make_shared<LlmLogRepository>(std::make_shared<test::FixedLlmLogPath>(logPath), crypto);
    QString prompt;
    for (int i = 0; i < 12; ++i) {
        prompt += QStringLiteral("You are a patient tutor. Explain the knowledge point step by step. ");
    }
    const QDateTime start(QDate(2026, 1, 1), QTime(8, 0));
    std::vector<QDateTime> lineTimes;
    db->transaction([&] {
        for (int i = 0; i < kCalls; ++i) {
            const QString hash = QStringLiteral("%1").arg(i, 16, 16, QLatin1Char('0'));
            LlmCallRecord call = test::sampleLlmCall(
                hash, teacher, students[std::size_t(i % kStudents)], prompt + QString::number(i),
                QStringLiteral(R"({"text":"Step %1: a fraction names part of a whole.","lit":true})").arg(i));
            call.latencyMs = 900 + i % 500;
            call.kpKey = QStringLiteral("%1.%2").arg(i % 9 + 1).arg(i % 7 + 1);
            // Ten minutes apart: the calls span about 70 days.
            test::storeLlmCall(*db, call, start.addSecs(qint64(i) * 600));

            LlmLogAppend line = test::sampleLlmLogLine(hash, QStringLiteral("ok"), teacher, call.studentId);
            line.kpKey = *call.kpKey;
            line.latencyMs = call.latencyMs;
            line.parseValid = true;
            line.reasoningText = QStringLiteral("Keep it concrete.");
            test::run(log->appendEntry(line));
            line.status = QStringLiteral("persist");
            line.latencyMs.reset();
            line.parseValid.reset();
            line.reasoningText.reset();
            line.dbWriteOk = true;
            test::run(log->appendEntry(line));
            lineTimes.push_back(start.addSecs(qint64(i) * 600 + 1));
            lineTimes.push_back(start.addSecs(qint64(i) * 600 + 2));
        }
    });
    test::setLogLineTimes(logPath, lineTimes);

    LlmLogViewLoader loader(db, log, crypto);
    const LlmLogViewer viewer{.userId = teacher, .role = QStringLiteral("teacher")};
    qint64 bestPlain = std::numeric_limits<qint64>::max();
    qint64 bestViewer = std::numeric_limits<qint64>::max();
    // Processor time too: on a busy machine the wall clock also counts the
    // time other processes held the processor.
    std::clock_t plainCpu = std::numeric_limits<std::clock_t>::max();
    std::clock_t viewerCpu = std::numeric_limits<std::clock_t>::max();
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        QElapsedTimer timer;
        timer.start();
        std::clock_t cpu = std::clock();
        const std::vector<LlmCallLogRow> rows = db->getLlmLogEntries();
        const QList<LlmLogEntry> lines = test::run(log->loadEntries());
        bestPlain = std::min(bestPlain, timer.nsecsElapsed());
        plainCpu = std::min(plainCpu, std::clock() - cpu);
        ASSERT_EQ(rows.size(), std::size_t(kCalls));
        ASSERT_EQ(lines.size(), 2 * kCalls);

        timer.restart();
        cpu = std::clock();
        const std::vector<LlmLogViewEntry> entries = test::run(loader.loadEntries(viewer));
        const std::vector<LlmLogTeacherSection> sections = groupLlmLogViewEntries(entries);
        bestViewer = std::min(bestViewer, timer.nsecsElapsed());
        viewerCpu = std::min(viewerCpu, std::clock() - cpu);
        ASSERT_EQ(entries.size(), std::size_t(kCalls));
        ASSERT_EQ(entries.front().events().size(), 2);
        ASSERT_EQ(sections.size(), 1u);
        ASSERT_EQ(sections.front().students.size(), std::size_t(kStudents));
    }
    crypto.clear();

    const double ratio = double(bestViewer) / double(bestPlain);
    std::cout << std::fixed << std::setprecision(1) << kCalls << " calls, " << 2 * kCalls
              << " log lines: viewer load and grouping " << bestViewer / 1e6 << " ms, plain read " << bestPlain / 1e6
              << " ms (processor time " << 1000.0 * double(viewerCpu) / CLOCKS_PER_SEC << " ms and "
              << 1000.0 * double(plainCpu) / CLOCKS_PER_SEC << " ms)\n";
    test::reportBenchmarkRatio("llm_log_view_load", ratio, kGoal);
    EXPECT_LE(ratio, kGoal);
}
