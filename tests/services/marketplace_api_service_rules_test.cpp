// The client's own rules, against scripted connections.

#include "services/client/marketplace_api_service.h"

#include "scripted_marketplace.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>

using namespace corvida;

namespace {

using test::answer;
using test::failure;
using test::Transport;

// Checks how MarketplaceApiService turns server answers and broken connections into results,
// exceptions and resends, without a real server. Each test signs in, builds the client, and hands
// reply() the outcomes that the next calls will meet, in order. A call is then run to its end for
// its value, or passed to failureOf when a MarketplaceApiException is expected. What went out is
// recorded in script->sent, which keeps growing over a test unless it is cleared, so later indexes
// and sizes count the earlier calls too.
class MarketplaceApiServiceRules : public test::ScriptedMarketplace {};

TEST_F(MarketplaceApiServiceRules, BlankAnswersAreEmptyObjectsAnd304IsAnEmptyListOnlyForTheDeltaCall)
{
    signIn();
    const MarketplaceApiService api = service();
    reply({answer(200, " \n "), answer(204)});
    EXPECT_NO_THROW(test::run(api.approveRequest(3)));
    EXPECT_NO_THROW(test::run(api.createQuitRequest(4, QString())));

    // The same blank 200 that satisfies an action fails here, because an empty object is not the
    // array a list call needs. The exception has no status code, since the HTTP exchange itself
    // succeeded.
    reply({answer(200, "  ")});
    MarketplaceApiException blankList = failureOf([&] { return api.listTeacherRequests(); });
    EXPECT_EQ(blankList.message(), "Unexpected response format.");
    EXPECT_EQ(blankList.statusCode(), std::nullopt);

    // Two 304 answers, one for each call below. The body "ignored" is not JSON, so an empty result
    // also shows that a 304 body is never parsed.
    reply({answer(304, "ignored"), answer(304)});
    EXPECT_TRUE(test::run(api.listEnrollments()).empty());
    EXPECT_TRUE(test::run(api.listEnrollmentsDelta()).items.empty());
    // For this list a 304 is not read as "nothing new": it ends in the same format error as a body
    // of the wrong shape.
    reply({answer(304)});
    EXPECT_EQ(failureOf([&] { return api.listStudentRequests(); }).message(), "Unexpected response format.");
    // A list must be a bare array at the top level; an array wrapped in an object is not
    // unwrapped, even when it is empty.
    reply({answer(200, R"({"items": []})")});
    EXPECT_EQ(failureOf([&] { return api.listTeacherEnrollments(); }).message(), "Unexpected response format.");

    // Text that does not parse surfaces as JsonReadError, whereas valid JSON of the wrong shape
    // gives the MarketplaceApiException above.
    reply({answer(200, "not json")});
    EXPECT_THROW(test::run(api.listCourses()), JsonReadError);
}

TEST_F(MarketplaceApiServiceRules, ErrorMessagesComeFromTheServersBodyElseFromTheStatus)
{
    signIn();
    const MarketplaceApiService api = service();
    const QString unreachable =
        QStringLiteral("The server cannot be reached behind its gateway (HTTP %1). Try again in a moment.");
    // The rows fix an order of choice. A "message" string wins over "error" even when empty, so
    // the first 400 row falls to the status text and never shows "Bad"; only a null or absent
    // message lets "error" through, and its trailing blank is kept. A message that is blank or a
    // number also gives the status text. Bodies that are not JSON objects get gateway wording for
    // 502, 504 and 413, and a blank body gives "Request failed." A 302 counts as a failure too.
    const struct {
        int status;
        QByteArray body;
        QString message;
    } cases[] = {
        {409, R"({"message": "Already pending."})", "Already pending."},
        {400, R"( {"message": "", "error": "Bad"} )", "The server answered HTTP 400."},
        {400, R"({"message": null, "error": "Bad"})", "Bad"},
        {400, R"({"error": "Ends in a blank "})", "Ends in a blank "},
        {400, R"({"message": "  "})", "The server answered HTTP 400."},
        {500, R"({"message": 5})", "The server answered HTTP 500."},
        {502, "[1, 2]", unreachable.arg(502)},
        {504, "  Service down \n", unreachable.arg(504)},
        {502, "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>",
         unreachable.arg(502)},
        {413, "<html><head><title>413 Request Entity Too Large</title></head></html>",
         "The request is too large for the gateway in front of the server (HTTP 413). Ask whoever runs the school's "
         "server to raise the gateway's upload limit."},
        {500, "", "Request failed."},
        {404, " \t", "Request failed."},
        {302, "", "Request failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        reply({answer(c.status, c.body)});
        const MarketplaceApiException error = failureOf([&] { return api.rejectQuitRequest(1); });
        EXPECT_EQ(error.message(), c.message);
        // what() has to carry the same text in UTF-8, so code that catches only std::exception
        // still shows the user's message.
        EXPECT_EQ(QString::fromUtf8(error.what()), c.message);
        EXPECT_EQ(error.statusCode(), c.status);
    }
}

TEST_F(MarketplaceApiServiceRules, ADroppedConnectionIsResentOnceOnANewConnection)
{
    signIn();
    const MarketplaceApiService api = service();
    // The first outcome meets the original connection and the second meets its replacement, so the
    // caller sees only the empty list.
    reply({failure(Transport::Kind::ResetOrClosed, "Connection reset by peer"), answer(200, "[]")});
    EXPECT_TRUE(test::run(api.listCourses({3})).empty());
    // Asserted rather than expected, because the lines below index into the vector and would read
    // past its end if the resend were missing.
    ASSERT_EQ(script->sent.size(), 2u);
    EXPECT_EQ(script->sent[0].client, 1);
    EXPECT_EQ(script->sent[1].client, 2);
    EXPECT_EQ(script->sent[1].request.url, script->sent[0].request.url);
    // The broken connection is closed when it is replaced, not left open beside the new one.
    EXPECT_EQ(script->closed, 1);

    // Later calls stay on the new connection; a second failure is reported
    // in the user's words for the last one.
    reply({failure(Transport::Kind::ResetOrClosed, "first"), failure(Transport::Kind::Refused, "second")});
    const MarketplaceApiException twice = failureOf([&] { return api.listCourses({3, 4}); });
    // Indexes go on from the first call: entry 2 is this call's first try, on the connection
    // opened earlier, and entry 3 is its single resend on a third one.
    EXPECT_EQ(script->sent[2].client, 2);
    EXPECT_EQ(script->sent[3].client, 3);
    EXPECT_EQ(twice.message(), "Could not contact 127.0.0.1. Check network, proxy, VPN, or firewall settings and retry.");
    EXPECT_EQ(twice.statusCode(), std::nullopt);

    // A failure that a new connection would not mend is reported at once.
    reply({std::make_exception_ptr(std::runtime_error("bad request body"))});
    // An exception that is not a transport failure keeps its own text, placed after the host name.
    EXPECT_EQ(failureOf([&] { return api.listEnrollments(); }).message(), "Request to 127.0.0.1 failed: bad request body");
    // Four sends came before, so five means this request went out once and was not repeated.
    EXPECT_EQ(script->sent.size(), 5u);

    // The public label list has the same retry.
    reply({failure(Transport::Kind::Refused, "Connection refused"), answer(200, "[]")});
    EXPECT_TRUE(test::run(api.listSubjectLabels()).empty());
    EXPECT_EQ(script->sent.size(), 7u);
}

TEST_F(MarketplaceApiServiceRules, A401RefreshesTheTokenAndResendsOnce)
{
    // The token is stored with blanks around it, and the header checked below must hold it
    // trimmed.
    signIn(QStringLiteral("  tok-1 "));
    const MarketplaceApiService api = service();
    // One outcome per send: the refused call, the refresh, then the resent call. The second 401
    // must reach the caller; starting another refresh there could loop for as long as the server
    // refuses.
    reply({answer(401, R"({"message": "Token expired."})"),
           answer(200, R"({"access_token": "tok-2", "refresh_token": "ref-2"})"),
           answer(401, R"({"message": "Still refused."})")});
    const MarketplaceApiException error = failureOf([&] { return api.listTeacherQuitRequests(); });
    EXPECT_EQ(error.message(), "Still refused.");
    EXPECT_EQ(error.statusCode(), 401);
    ASSERT_EQ(script->sent.size(), 3u);
    EXPECT_EQ(script->sent[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(script->sent[1].request.url.path(), "/api/auth/refresh");
    EXPECT_EQ(script->sent[2].header("Authorization"), "Bearer tok-2");
    EXPECT_EQ(script->sent[2].request.url, script->sent[0].request.url);

    // A refused refresh leaves the 401 standing, sent once.
    reply({answer(401, R"({"message": "Token expired."})"), answer(401, R"({"message": "Refresh refused."})")});
    const MarketplaceApiException refused = failureOf([&] { return api.listTeacherQuitRequests(); });
    // The caller gets the message of its own request, not that of the refresh, which it never
    // asked for.
    EXPECT_EQ(refused.message(), "Token expired.");
    EXPECT_EQ(refused.statusCode(), 401);
    EXPECT_EQ(script->sent.size(), 5u);

    // Signed out now: nothing goes out at all.
    const MarketplaceApiException missing = failureOf([&] { return api.listTeacherQuitRequests(); });
    // The refused refresh has ended the session, so this call stops before the network. That is
    // why there is no status code and the count stays at 5.
    EXPECT_EQ(missing.message(), "Missing auth token.");
    EXPECT_EQ(missing.statusCode(), std::nullopt);
    EXPECT_EQ(script->sent.size(), 5u);
}

TEST_F(MarketplaceApiServiceRules, ListsReadTheirObjectElementsAndFailWholeOnAWrongType)
{
    signIn();
    const MarketplaceApiService api = service();
    // The 5 and the null are skipped because they are not objects, leaving two courses. The id 3.7
    // is cut to 3, where rounding would give 4.
    reply({answer(200, R"([5, {"course_id": 3.7, "subject": "Algebra", "latest_bundle_version_id": 0}, null,
                          {"course_id": 4}])")});
    const std::vector<CatalogCourse> courses = test::run(api.listCourses());
    ASSERT_EQ(courses.size(), 2u);
    EXPECT_EQ(courses[0].courseId, 3);
    // A version id of 0 that was sent stays distinct from one that was left out, which reads as
    // nullopt.
    EXPECT_EQ(courses[0].latestBundleVersionId, std::optional<qint64>(0));
    EXPECT_EQ(courses[1].latestBundleVersionId, std::nullopt);

    // Skipping applies only to elements that are not objects. Inside an object a wrong type fails
    // the whole list: the string "4" is not converted, and the valid first course is not returned
    // either.
    reply({answer(200, R"([{"course_id": 1}, {"course_id": "4"}])")});
    EXPECT_THROW(test::run(api.listCourses()), JsonReadError);
    // A boolean is not taken as the number 1, even in a field other than the row's own id.
    reply({answer(200, R"([{"enrollment_id": 1, "student_remote_user_id": true}])")});
    EXPECT_THROW(test::run(api.listTeacherEnrollments()), JsonReadError);
}

TEST_F(MarketplaceApiServiceRules, RequestsCarryTheirPathsHeadersBodiesAndQueries)
{
    signIn();
    const MarketplaceApiService api = service();
    const QByteArray json = "application/json";
    const QByteArray bearer = "Bearer tok-1";
    const HttpHeaders authorised = {{"Content-Type", json}, {"Authorization", bearer}};
    // Ids that are not positive are dropped, so 2, -1, 9 goes out as "2,9".
    const std::vector<qint64> someIds = {2, -1, 9};
    // With no id left after that, the query is omitted altogether, which asks for the unfiltered
    // catalog.
    const std::vector<qint64> noIds = {0, -4};
    // Each call is wrapped to return Task<void>, so calls with different results fit one table,
    // and nothing is sent until the loop invokes it. These lambdas are coroutines that reach their
    // captures through the closure, so the table must outlive each run. Expected details worth
    // noting: a null message is sent as "", a reason keeps its blanks, approvals and rejections
    // post "{}", and the label call carries no headers even while signed in.
    const struct {
        const char *name;
        std::function<QCoro::Task<void>()> call;
        QByteArray method;
        QString url;
        QByteArray body;
        HttpHeaders headers;
    } cases[] = {
        {"labels", [&]() -> QCoro::Task<void> { co_await api.listSubjectLabels(); }, "GET",
         "http://127.0.0.1:9/api/subject-labels", "", {}},
        {"catalog filtered", [&]() -> QCoro::Task<void> { co_await api.listCourses(someIds); }, "GET",
         "http://127.0.0.1:9/api/catalog/courses?subject_label_ids=2,9", "", authorised},
        {"catalog unfiltered", [&]() -> QCoro::Task<void> { co_await api.listCourses(noIds); }, "GET",
         "http://127.0.0.1:9/api/catalog/courses", "", authorised},
        {"enrollment request", [&]() -> QCoro::Task<void> { co_await api.createEnrollmentRequest(7, QString()); },
         "POST", "http://127.0.0.1:9/api/enrollment-requests", R"({"course_id":7,"message":""})", authorised},
        {"quit request", [&]() -> QCoro::Task<void> { co_await api.createQuitRequest(12, " Moving "); }, "POST",
         "http://127.0.0.1:9/api/enrollments/12/quit-request", R"({"reason":" Moving "})", authorised},
        {"approve", [&]() -> QCoro::Task<void> { co_await api.approveRequest(5); }, "POST",
         "http://127.0.0.1:9/api/teacher/enrollment-requests/5/approve", "{}", authorised},
        {"reject", [&]() -> QCoro::Task<void> { co_await api.rejectRequest(5); }, "POST",
         "http://127.0.0.1:9/api/teacher/enrollment-requests/5/reject", "{}", authorised},
        {"approve quit", [&]() -> QCoro::Task<void> { co_await api.approveQuitRequest(6); }, "POST",
         "http://127.0.0.1:9/api/teacher/quit-requests/6/approve", "{}", authorised},
        {"reject quit", [&]() -> QCoro::Task<void> { co_await api.rejectQuitRequest(6); }, "POST",
         "http://127.0.0.1:9/api/teacher/quit-requests/6/reject", "{}", authorised},
        {"student requests", [&]() -> QCoro::Task<void> { co_await api.listStudentRequests(); }, "GET",
         "http://127.0.0.1:9/api/enrollment-requests", "", authorised},
        {"student quit requests", [&]() -> QCoro::Task<void> { co_await api.listStudentQuitRequests(); }, "GET",
         "http://127.0.0.1:9/api/enrollments/quit-requests", "", authorised},
        {"enrollments", [&]() -> QCoro::Task<void> { co_await api.listEnrollments(); }, "GET",
         "http://127.0.0.1:9/api/enrollments", "", authorised},
        {"teacher enrollments", [&]() -> QCoro::Task<void> { co_await api.listTeacherEnrollments(); }, "GET",
         "http://127.0.0.1:9/api/teacher/enrollments", "", authorised},
        {"teacher requests", [&]() -> QCoro::Task<void> { co_await api.listTeacherRequests(); }, "GET",
         "http://127.0.0.1:9/api/teacher/enrollment-requests", "", authorised},
        {"teacher quit requests", [&]() -> QCoro::Task<void> { co_await api.listTeacherQuitRequests(); }, "GET",
         "http://127.0.0.1:9/api/teacher/quit-requests", "", authorised},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first lets each row check for exactly one send and read it at index 0.
        script->sent.clear();
        // An empty array suits the lists, and the actions accept it as well, so one answer serves
        // every row.
        reply({answer(200, "[]")});
        test::run(c.call());
        ASSERT_EQ(script->sent.size(), 1u);
        const ApiHttpRequest &sent = script->sent[0].request;
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.url.toString(QUrl::FullyEncoded), c.url);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.headers, c.headers);
    }

    // The label list needs no sign-in.
    storage.service->deleteAuthTokens();
    reply({answer(200, R"([{"subject_label_id": 1, "slug": "math", "name": "Math", "is_active": true}])")});
    // The answer's is_active field has no counterpart in the expected summary, which holds just
    // the id, slug and name.
    EXPECT_EQ(test::run(api.listSubjectLabels()), (std::vector<SubjectLabelSummary>{{1, "math", "Math"}}));
}

TEST_F(MarketplaceApiServiceRules, TheStudentsQuitRequestListReadsA404AsNone)
{
    signIn();
    const MarketplaceApiService api = service();
    // The 404 is read as an empty list even though its body carries a message that would otherwise
    // be reported.
    reply({answer(404, R"({"message": "Not here."})")});
    EXPECT_TRUE(test::run(api.listStudentQuitRequests()).empty());
    // Only the 404 is softened: a 403 on the same call still throws, with the server's own words.
    reply({answer(403, R"({"message": "Students only."})")});
    const MarketplaceApiException forbidden = failureOf([&] { return api.listStudentQuitRequests(); });
    EXPECT_EQ(forbidden.statusCode(), 403);
    EXPECT_EQ(forbidden.message(), "Students only.");
    // Elsewhere a 404 is a failure like any other.
    reply({answer(404)});
    EXPECT_EQ(failureOf([&] { return api.listTeacherQuitRequests(); }).statusCode(), 404);
}

} // namespace
