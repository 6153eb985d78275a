// The first-party client's network manager and its thread end before the
// process's exit handlers run, as the LLM client's do (see
// tests/llm/llm_threads_at_exit_test.cpp).

#include "services/client/marketplace_api_service.h"
#include "support/first_party_test_support.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/test_server.h"
#include "support/threads_at_exit.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

// Run only by the test below, in a process of its own: a request to the
// server, whose connection the client keeps open after the answer.
TEST(FirstPartyThreadsAtExit, DISABLED_ARequestToTheServer)
{
    test::reportThreadsAtExit();
    test::TestServer server;
    test::SignedInStore ada = test::signInTestAccount(server, QStringLiteral("ada"));
    MarketplaceApiService api(ada.storage.service, {.baseUrl = server.baseUrl()});
    EXPECT_NO_THROW(test::run(api.getAccountProfile()));
}

TEST(FirstPartyThreadsAtExit, AfterARequestOnlyTheMainThreadIsLeftWhenTheExitHandlersRun)
{
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(test::threadsLeftAtExitOf(QStringLiteral("FirstPartyThreadsAtExit.DISABLED_ARequestToTheServer")),
                  QStringList())
            << "run " << run;
    }
}

} // namespace
} // namespace corvida
