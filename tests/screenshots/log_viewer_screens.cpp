// The two log viewers: a teacher's LLM calls filed by student and date (all
// sections opened), the details of a retried call, the empty and the failed
// page; a student's speech log, the details of one folded line, the empty and
// the failed page.

#include "common/async.h"
#include "server/server.h"
#include "state/app_services.h"
#include "support/log_viewer_scenes.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/llm_logs_page.h"
#include "ui/pages/tts_logs_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"

#include <QTreeWidget>

namespace corvida {
namespace {

template <typename Page>
Page *openViewer(test::PageHarness &harness)
{
    auto *page = new Page(harness.context());
    harness.navigator().push(page);
    test::waitUntil([&] { return !page->loading(); });
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(llmLogs, {
    .name = QStringLiteral("llm-logs"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        test::seedLlmLogScene(harness);
        openViewer<LlmLogsPage>(harness)->tree()->expandAll();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(llmLogsCollapsed, {
    .name = QStringLiteral("llm-logs-collapsed"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        test::seedLlmLogScene(harness);
        openViewer<LlmLogsPage>(harness);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(llmLogsDetails, {
    .name = QStringLiteral("llm-logs-details"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        test::seedLlmLogScene(harness);
        LlmLogsPage *page = openViewer<LlmLogsPage>(harness);
        for (std::size_t i = 0; i < page->entries().size(); ++i) {
            if (page->entries()[i].callHash() == QLatin1String("c0ffee01")) {
                runDetached(page->showDetails(i), QStringLiteral("Screenshot LLM call details"));
            }
        }
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(llmLogsEmpty, {
    .name = QStringLiteral("llm-logs-empty"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.server().seedAccount(QStringLiteral("root"), server::Role::Admin);
        harness.signIn(QStringLiteral("root"));
        openViewer<LlmLogsPage>(harness);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(llmLogsFailed, {
    .name = QStringLiteral("llm-logs-failed"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        test::seedLlmLogScene(harness);
        test::appendBrokenLine(test::llmLogFile(harness));
        openViewer<LlmLogsPage>(harness);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(ttsLogs, {
    .name = QStringLiteral("tts-logs"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        test::seedTtsLogScene(harness);
        openViewer<TtsLogsPage>(harness);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(ttsLogsDetails, {
    .name = QStringLiteral("tts-logs-details"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        test::seedTtsLogScene(harness);
        TtsLogsPage *page = openViewer<TtsLogsPage>(harness);
        runDetached(page->showDetails(2), QStringLiteral("Screenshot TTS log details"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(ttsLogsEmpty, {
    .name = QStringLiteral("tts-logs-empty"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openViewer<TtsLogsPage>(harness);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(ttsLogsFailed, {
    .name = QStringLiteral("tts-logs-failed"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        test::seedTtsLogScene(harness);
        test::appendBrokenLine(test::ttsLogFile(harness));
        openViewer<TtsLogsPage>(harness);
        return nullptr;
    },
});

} // namespace
} // namespace corvida
