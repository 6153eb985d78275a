// The router's account check and error convention, through probe routes.

#include "server/http_error.h"
#include "server/router.h"
#include "server/server_database.h"
#include "support/test_server.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvida {
namespace {

using server::Role;
using server::Roles;
using test::HttpAnswer;
using test::TestServer;

// Answers with the account the router attached to the request, so a probe shows whom a token was
// resolved to as well as that the call was let in.
server::Response echoAccount(server::Request &request)
{
    const server::Account &account = request.account();
    return server::Response::json({{"user_id", account.userId},
                                   {"username", account.username.toStdString()},
                                   {"role", server::roleText(account.role).toStdString()}});
}

// One route for each rule under test: a single role, any role, an id in the path, no account at
// all, a deliberate HttpError and an unexpected exception. The failing routes are public so that
// they can be called with and without a token.
TestServer::Options probes()
{
    return {.routes = [](server::Router &router) {
        router.get("/probe/admin", {Role::Admin}, echoAccount);
        router.get("/probe/teacher", {Role::Teacher}, echoAccount);
        router.post("/probe/any", Roles::any(), echoAccount);
        router.get("/probe/items/{item_id}", Roles::any(), [](server::Request &request) {
            return server::Response::json({{"item_id", request.pathId("item_id")}});
        });
        router.publicGet("/probe/public", [](server::Request &) { return server::Response::json({{"open", true}}); });
        // The return type has to be written out: a lambda that only throws would otherwise be
        // deduced to return void and could not serve as a handler.
        router.publicGet("/probe/conflict", [](server::Request &) -> server::Response {
            throw server::HttpError(server::status::Conflict, QStringLiteral("Already decided."));
        });
        router.publicGet("/probe/crash", [](server::Request &) -> server::Response {
            throw std::runtime_error("secret detail");
        });
    }};
}

// Roles do not include one another: an admin is refused on the teacher route just as a teacher is
// on the admin route. Pending and rejected teachers have valid tokens and pass where any role will
// do, but count as teachers nowhere.
TEST(AccountCheck, RolesAreCheckedOnEveryAuthenticatedRoute)
{
    TestServer server(probes());
    struct Case {
        Role role;
        int admin;
        int teacher;
    };
    const std::vector<Case> cases = {
        {Role::Admin, 200, 403},
        {Role::Teacher, 403, 200},
        {Role::Student, 403, 403},
        {Role::TeacherPending, 403, 403},
        {Role::TeacherRejected, 403, 403},
    };
    // Numbers the accounts user0 to user4, so that each role gets a name of its own on the one
    // shared server.
    int n = 0;
    for (const Case &c : cases) {
        const test::SeededAccount account =
            server.seedAccount(QStringLiteral("user%1").arg(n++), c.role);
        const std::string role = server::roleText(c.role).toStdString();
        const HttpAnswer admin = server.get("/probe/admin", account.accessToken);
        EXPECT_EQ(admin.status, c.admin) << role;
        EXPECT_TRUE(admin.json["message"].is_string() || c.admin == 200) << role;
        EXPECT_EQ(server.get("/probe/teacher", account.accessToken).status, c.teacher) << role;
        const HttpAnswer any = server.post("/probe/any", Json::object(), account.accessToken);
        // Stops here on a refusal, since the next lines read fields that only a successful echo
        // has.
        ASSERT_EQ(any.status, 200) << role;
        EXPECT_EQ(any.json["user_id"], account.userId);
        EXPECT_EQ(any.json["role"], role);
    }
}

TEST(AccountCheck, MissingUnknownAndExpiredTokensAre401)
{
    TestServer server(probes());
    const test::SeededAccount admin = server.seedAccount("root", Role::Admin);
    EXPECT_EQ(server.get("/probe/admin").status, 401);
    EXPECT_EQ(server.get("/probe/admin", QStringLiteral("not-a-token")).status, 401);
    // A refresh token is genuine and unexpired, yet it does not open a route; only the access
    // token of the same sign-in does.
    EXPECT_EQ(server.get("/probe/admin", admin.refreshToken).status, 401);
    EXPECT_EQ(server.get("/probe/admin", admin.accessToken).status, 200);

    // Finds the exact edge of the token's life by moving the server's clock: 3599 seconds after
    // sign-in it still works, and one second later, at 3600, it is refused.
    server.advanceClock(3599);
    EXPECT_EQ(server.get("/probe/admin", admin.accessToken).status, 200);
    server.advanceClock(1);
    const HttpAnswer expired = server.get("/probe/admin", admin.accessToken);
    EXPECT_EQ(expired.status, 401);
    EXPECT_TRUE(expired.json["message"].is_string());
    // The public route still answers without a token.
    EXPECT_EQ(server.get("/probe/public").status, 200);
}

TEST(AccountCheck, ErrorsFollowOneConvention)
{
    TestServer server(probes());
    const test::SeededAccount ada = server.seedAccount("ada", Role::Student);
    struct Case {
        const char *path;
        int status;
    };
    // A path id must be a whole positive number. 0, -3 and 4x answer 404 like an unknown path, and
    // so does the 20-digit number, which is past the largest 64-bit value of 19 digits.
    // "/probe/any" exists for POST only, so a GET finds the path but not the method and gets 405.
    const std::vector<Case> cases = {
        {"/probe/items/42", 200},
        {"/probe/items/0", 404},
        {"/probe/items/-3", 404},
        {"/probe/items/4x", 404},
        {"/probe/items/99999999999999999999", 404},
        {"/probe/items", 404},
        {"/probe/items/1/extra", 404},
        {"/probe/any", 405},
        {"/probe/conflict", 409},
        {"/probe/crash", 500},
    };
    for (const Case &c : cases) {
        const HttpAnswer answer = server.get(c.path, ada.accessToken);
        EXPECT_EQ(answer.status, c.status) << c.path;
        ASSERT_TRUE(answer.json.is_object()) << c.path << " " << answer.body;
        if (c.status != 200) {
            EXPECT_TRUE(answer.json["message"].is_string()) << c.path;
        }
    }
    EXPECT_EQ(server.get("/probe/items/42", ada.accessToken).json["item_id"], 42);
    EXPECT_EQ(server.get("/probe/conflict").json["message"], "Already decided.");
    // An unexpected failure tells the caller nothing of its inside.
    EXPECT_EQ(server.get("/probe/crash").body.find("secret detail"), std::string::npos);
    // Two requests went to this path: one in the loop with ada's token and one just above without
    // a token. Another call to it in this test would change this count and the log count below.
    EXPECT_EQ(server.requestCount("GET", "/probe/conflict"), 2);
    // Each answer is logged as "<UTC time> <client address> <method> <path> <status> <duration>ms".
    const QRegularExpression logged(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ 127\\.0\\.0\\.1 GET /probe/conflict 409 \\d+ms$"));
    EXPECT_EQ(server.logLines().filter(logged).size(), 2) << server.logLines().join(QLatin1Char('\n')).toStdString();
}

TEST(AccountCheck, TokenChecksGoOnBesideAWriterSeeEveryCommitAndWriteNothing)
{
    TestServer server(probes());
    const test::SeededAccount ada = server.seedAccount("ada", Role::Student);
    // The device's contact is then current: the check below has nothing to write.
    ASSERT_EQ(server.get("/probe/items/7", ada.accessToken).status, 200);
    // The two promises fix the order of the threads: "holding" tells that the write transaction is
    // open, and "release" keeps it open until the request has been answered.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread writer([&] {
        server.database().transact([&](server::ServerDatabase &) {
            holding.set_value();
            release.get_future().wait();
        });
    });
    holding.get_future().wait();
    // The writer is let go only after this call returns, so a token check that had to wait for the
    // writer's turn could not succeed here.
    const HttpAnswer answer = server.get("/probe/items/7", ada.accessToken);
    release.set_value();
    writer.join();
    EXPECT_EQ(answer.status, 200) << answer.error;

    // A statement that writes is refused inside read(), and the 403 that follows confirms that
    // ada's role did not change.
    EXPECT_THROW(server.database().read([](SqlDatabase &db) {
        return db.execute(QStringLiteral("UPDATE users SET role = 'admin'"));
    }),
                 DatabaseError);
    EXPECT_EQ(server.get("/probe/admin", ada.accessToken).status, 403);

    // Every reading connection sees a write as soon as it commits.
    server.database().transact([](server::ServerDatabase &db) {
        db.execute(QStringLiteral("UPDATE users SET role = 'admin'"));
    });
    // Repeated because a single request would tell only about the one reading connection it
    // happened to get.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(server.get("/probe/admin", ada.accessToken).status, 200);
    }
}

// Method and path together identify a route. The second GET throws although its roles differ from
// the public one, while a POST on the same path is a route of its own.
TEST(AccountCheck, RegisteringARouteTwiceIsAProgrammingError)
{
    server::Router router;
    router.publicGet("/x/{id}", [](server::Request &) { return server::Response{}; });
    EXPECT_THROW(router.get("/x/{id}", Roles::any(), [](server::Request &) { return server::Response{}; }),
                 StateError);
    EXPECT_NO_THROW(router.post("/x/{id}", Roles::any(), [](server::Request &) { return server::Response{}; }));
}

} // namespace
} // namespace corvida
