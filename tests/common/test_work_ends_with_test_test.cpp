// Work a test starts ends with it: the test main fails a test that leaves a
// coroutine running, and the recording client's connections outlive their
// recorder without writing into it.

#include "common/async.h"
#include "services/client/api_http_client.h"
#include "support/first_party_test_support.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QProcess>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <memory>

namespace corvida {
namespace {

using namespace std::chrono_literals;

QCoro::Task<void> waitAnHour()
{
    QCoro::Task<void> sleeping = QCoro::sleepFor(1h);
    co_await std::move(sleeping);
}

QCoro::Task<void> sendAndFlag(std::shared_ptr<ApiHttpClient> connection, ApiHttpRequest request,
                              std::shared_ptr<bool> done)
{
    QCoro::Task<ApiHttpResponse> sending = connection->send(std::move(request));
    co_await std::move(sending);
    *done = true;
}

// Run only by the test below, in a process of its own.
TEST(WorkEndsWithTest, DISABLED_LeavesACoroutineWaiting)
{
    runDetached(waitAnHour(), QStringLiteral("a wait nobody ends"));
}

TEST(WorkEndsWithTest, ATestThatLeavesACoroutineRunningFails)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=WorkEndsWithTest.DISABLED_LeavesACoroutineWaiting")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 1) << output;
    EXPECT_THAT(output, testing::HasSubstr("1 coroutine(s) started with runDetached still running after the test ended"));
    EXPECT_THAT(output, testing::HasSubstr("[  FAILED  ] WorkEndsWithTest.DISABLED_LeavesACoroutineWaiting"));
}

// The answer of a request sent through a recorder that has gone since (a
// fixture deleted while its page's reload was on the way) is recorded
// nowhere; memcheck or ASan report a write into the freed recorder.
TEST(WorkEndsWithTest, AnAnswerAfterItsRecorderHasGoneIsRecordedNowhere)
{
    test::TestServer server;
    auto recorder = std::make_unique<test::RecordingApiHttpClient>();
    const ApiHttpClientFactory factory = recorder->factory();
    ApiHttpRequest request;
    request.url = QUrl(server.baseUrl() + QStringLiteral("/api/account/profile"));
    auto sent = std::make_shared<bool>(false);
    runDetached(sendAndFlag(factory(), request, sent), QStringLiteral("a request outliving its recorder"));
    ASSERT_EQ(recorder->running(), 1);
    recorder.reset();
    ASSERT_TRUE(test::drainDetachedTasks(60000));
    EXPECT_TRUE(*sent);
    // The factory of a recorder that has gone still makes working connections.
    auto later = std::make_shared<bool>(false);
    runDetached(sendAndFlag(factory(), request, later), QStringLiteral("a request after its recorder"));
    ASSERT_TRUE(test::drainDetachedTasks(60000));
    EXPECT_TRUE(*later);
}

} // namespace
} // namespace corvida
