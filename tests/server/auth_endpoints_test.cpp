// The sign-in family: login, registration, refresh and recovery.

#include "server/account_tables.h"
#include "server/server_database.h"
#include "raw_client.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::Role;
using test::HttpAnswer;
using test::TestServer;

// Only the key varies, so two bodies with the same key speak for the same device.
Json device(const std::string &key = "device-1")
{
    return {{"device_key", key},
            {"device_name", "Laptop"},
            {"platform", "windows"},
            {"timezone_name", "Europe/Berlin"},
            {"timezone_offset_minutes", 60},
            {"app_version", ""}};
}

Json withDevice(Json body, const std::string &key = "device-1")
{
    // Works on its own copy of the body; a field already present under one of the device names is
    // overwritten.
    body.update(device(key));
    return body;
}

// Replaces or adds top-level fields, so a bad-input case can start from a valid body and spoil a
// single field.
Json changed(Json body, const Json &changes)
{
    body.update(changes);
    return body;
}

// Serves teacher registrations too, which need no further fields. Without an e-mail the field is
// still sent, as an empty string.
Json studentBody(const std::string &username, const std::string &email = "",
                 const std::string &password = "correct horse battery")
{
    return withDevice({{"username", username}, {"email", email}, {"password", password}});
}

int rowCount(TestServer &server, const char *table)
{
    return server.database().transact([&](server::ServerDatabase &db) {
        // A table name cannot be bound as a parameter, so it is spliced into the statement; pass
        // only constant names. COUNT(*) yields one row even for an empty table, which is why
        // front() needs no check.
        return int(db.select({QStringLiteral("SELECT COUNT(*) AS n FROM %1").arg(QLatin1String(table)), {}, {}})
                       .front()
                       .integer(QStringLiteral("n")));
    });
}

// Taken before and after a refused request, the sum shows whether rows were left behind in one of
// these tables. It counts rows only, so a changed value in an existing row does not show.
int totalRows(TestServer &server)
{
    int total = 0;
    for (const char *table : {"users", "teacher_subject_labels", "teacher_registration_requests", "devices", "tokens",
                              "recovery_codes"}) {
        total += rowCount(server, table);
    }
    return total;
}

QString codeFrom(const QString &message)
{
    // The word boundaries demand six digits standing alone: "1234567" does not match. The first
    // match wins, and a message without one gives a null string.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("\\b(\\d{6})\\b")).match(message);
    return match.hasMatch() ? match.captured(1) : QString();
}

void expectSignInAnswer(const HttpAnswer &answer, const std::string &role)
{
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json &json = answer.json;
    ASSERT_TRUE(json.is_object());
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) {
        keys.push_back(it.key());
    }
    // The comparison covers the order as well as the set of keys. The expected order is not
    // alphabetical, so a JSON type that sorts its keys would fail here, as would an extra field in
    // the answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "token_type", "expires_in", "user_id",
                                              "role"}));
    EXPECT_TRUE(json["access_token"].is_string());
    EXPECT_TRUE(json["refresh_token"].is_string());
    EXPECT_EQ(json["access_token"].get<std::string>().size(), 43u); // 32 bytes, base64url, no padding
    EXPECT_NE(json["access_token"], json["refresh_token"]);
    EXPECT_EQ(json["token_type"], "bearer");
    EXPECT_TRUE(json["expires_in"].is_number_integer());
    EXPECT_EQ(json["expires_in"], 3600);
    EXPECT_TRUE(json["user_id"].is_number_integer());
    EXPECT_GT(json["user_id"].get<qint64>(), 0);
    EXPECT_EQ(json["role"], role);
}

TEST(AuthEndpoints, SignInAndRegistrationAnswerWithTokensIdAndRole)
{
    TestServer server;
    // The label goes straight into the database, because the teacher registration below must name
    // an existing id.
    const qint64 labelId = server.database().transact([](server::ServerDatabase &db) {
        return db.table<server::SubjectLabels>().insert({.slug = QStringLiteral("math"), .name = QStringLiteral("Math"),
                                                         .createdAt = TestServer::kStartTime});
    });
    expectSignInAnswer(server.post("/api/auth/register-student", studentBody("ada", "ada@example.org")), "student");
    expectSignInAnswer(server.post("/api/auth/login", withDevice({{"username", "ada"},
                                                                  {"password", "correct horse battery"}})),
                       "student");

    // Registered as "Grace" but looked up as "grace" below: the name is stored in lower case.
    Json teacher = studentBody("Grace", "grace@example.org");
    teacher.update({{"display_name", "Grace H."},
                    {"bio", "Compilers."},
                    {"avatar_url", ""},
                    {"contact", "grace@example.org"},
                    {"contact_published", true},
                    {"subject_label_ids", {labelId}}});
    // The role is not yet "teacher": the account starts out together with a registration request
    // whose status is "pending", checked below.
    expectSignInAnswer(server.post("/api/auth/register-teacher", teacher), "teacher_pending");
    server.database().transact([&](server::ServerDatabase &db) {
        const auto user = db.table<server::ServerUsers>().selectFirst(
            db.table<server::ServerUsers>().col.username == QStringLiteral("grace"));
        // Guards the dereferences that follow. Inside the lambda it ends only the lambda, not the
        // test.
        ASSERT_TRUE(user);
        EXPECT_EQ(user->displayName, QStringLiteral("Grace H."));
        EXPECT_TRUE(user->contactPublished);
        const auto requests = db.table<server::TeacherRegistrationRequests>().select();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].userId, user->id);
        EXPECT_EQ(requests[0].status, QStringLiteral("pending"));
        const auto labels = db.table<server::TeacherSubjectLabels>().select();
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0].subjectLabelId, labelId);
    });
}

TEST(AuthEndpoints, TeacherRegistrationKeepsItsLabelsInTheOrderGiven)
{
    TestServer server;
    std::vector<qint64> ids;
    server.database().transact([&](server::ServerDatabase &db) {
        for (const char *slug : {"math", "physics", "music"}) {
            ids.push_back(db.table<server::SubjectLabels>().insert(
                {.slug = QString::fromLatin1(slug), .name = QString::fromLatin1(slug), .createdAt = 1}));
        }
    });
    Json teacher = studentBody("grace");
    // Out of creation order and with a repeat: music, math, music must be stored as music, math.
    // The first mention of a label decides its place and the second is dropped.
    teacher["subject_label_ids"] = {ids[2], ids[0], ids[2]};
    ASSERT_EQ(server.post("/api/auth/register-teacher", teacher).status, 200);
    const auto chosen = server.database().transact([](server::ServerDatabase &db) {
        auto t = db.table<server::TeacherSubjectLabels>();
        // Sorted by the position column, since rows selected without an order come back in no
        // promised one.
        return t.select({}, {t.col.position.asc()});
    });
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].subjectLabelId, ids[2]);
    EXPECT_EQ(chosen[1].subjectLabelId, ids[0]);

    // An unknown label refuses the whole registration.
    Json unknown = studentBody("linus");
    // The first id is valid and the second is not. Had the server stored the user or the first
    // label before checking the second, the row total below would differ.
    unknown["subject_label_ids"] = {ids[0], 999};
    const int before = totalRows(server);
    EXPECT_EQ(server.post("/api/auth/register-teacher", unknown).status, 400);
    EXPECT_EQ(totalRows(server), before);
}

TEST(AuthEndpoints, NamesDifferingOnlyInBlanksAndCaseAreOneAccount)
{
    TestServer server;
    // The blanks and the capital belong to the registered name itself, so the server has to
    // normalise at registration as well as at login.
    const HttpAnswer registered = server.post("/api/auth/register-student", studentBody(" Ada "));
    ASSERT_EQ(registered.status, 200) << registered.body;
    EXPECT_EQ(server.post("/api/auth/register-student", studentBody("ada")).status, 409);
    for (const char *spelling : {"ada", " ADA", "Ada "}) {
        const HttpAnswer login = server.post(
            "/api/auth/login", withDevice({{"username", spelling}, {"password", "correct horse battery"}}));
        ASSERT_EQ(login.status, 200) << spelling;
        // The same user id proves that each spelling reached the one account, not merely that some
        // login succeeded.
        EXPECT_EQ(login.json["user_id"], registered.json["user_id"]);
    }
    EXPECT_EQ(rowCount(server, "users"), 1);
    // The registration and the three logins all send "device-1".
    EXPECT_EQ(rowCount(server, "devices"), 1); // the same device key, upserted
}

TEST(AuthEndpoints, TakenNameOrEmailIsAConflictAndWritesNothing)
{
    TestServer server;
    ASSERT_EQ(server.post("/api/auth/register-student", studentBody("ada", "ada@example.org")).status, 200);
    const int before = totalRows(server);
    struct Case {
        const char *path;
        Json body;
    };
    // Each row breaks one rule and leaves the other field free, so the conflict has a single
    // cause. The second row differs from the stored address in case and blanks only. The last two
    // show that students and teachers share one set of names and addresses.
    const std::vector<Case> cases = {
        {"/api/auth/register-student", studentBody("ADA", "other@example.org")},
        {"/api/auth/register-student", studentBody("bob", " Ada@Example.org ")},
        {"/api/auth/register-teacher", studentBody("ada")},
        {"/api/auth/register-teacher", studentBody("carol", "ada@example.org")},
    };
    for (const Case &c : cases) {
        const HttpAnswer answer = server.post(c.path, c.body);
        EXPECT_EQ(answer.status, 409) << c.body.dump();
        EXPECT_TRUE(answer.json["message"].is_string());
    }
    EXPECT_EQ(totalRows(server), before);
}

TEST(AuthEndpoints, WrongPasswordAndUnknownNameGiveTheSameRefusal)
{
    TestServer server;
    server.seedAccount("ada", Role::Student, "right password");
    const HttpAnswer wrong = server.post("/api/auth/login", {{"username", "ada"}, {"password", "wrong password"}});
    const HttpAnswer unknown = server.post("/api/auth/login", {{"username", "nobody"}, {"password", "right password"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(unknown.status, 401);
    // The whole bodies are compared, so neither the wording nor a field may reveal whether the
    // name exists.
    EXPECT_EQ(wrong.body, unknown.body);
}

TEST(AuthEndpoints, RefreshRotatesThePairAndSpendsTheOldRefreshToken)
{
    // The probe admits any signed-in role and does nothing else, so its status tells only whether
    // the access token was accepted.
    TestServer server(TestServer::Options{.routes = [](server::Router &router) {
        router.get("/probe", server::Roles::any(), [](server::Request &) { return server::Response{}; });
    }});
    const test::SeededAccount ada = server.seedAccount("ada", Role::Student);

    const HttpAnswer refreshed = server.post("/api/auth/refresh", {{"refresh_token", ada.refreshToken.toStdString()}});
    expectSignInAnswer(refreshed, "student");
    const QString newAccess = QString::fromStdString(refreshed.json["access_token"].get<std::string>());
    const QString newRefresh = QString::fromStdString(refreshed.json["refresh_token"].get<std::string>());
    EXPECT_EQ(server.get("/probe", newAccess).status, 200);
    // The clock has not been advanced, so the old access token is refused because of the refresh,
    // not because its hour is over.
    EXPECT_EQ(server.get("/probe", ada.accessToken).status, 401);
    EXPECT_EQ(server.post("/api/auth/refresh", {{"refresh_token", ada.refreshToken.toStdString()}}).status, 401);
    EXPECT_EQ(server.post("/api/auth/refresh", {{"refresh_token", "never-issued"}}).status, 401);

    // A refresh token lives 30 days.
    server.advanceClock(30 * 24 * 3600);
    EXPECT_EQ(server.post("/api/auth/refresh", {{"refresh_token", newRefresh.toStdString()}}).status, 401);
}

// One account with a known address and password, and a helper for each step of a recovery: ask for
// a code, reset with it, and try a password to see which one holds. The server and the account are
// new for each test, so codes and failed tries do not carry over.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override { ada = server.seedAccount("ada", Role::Student, "old password", QStringLiteral("ada@example.org")); }

    QString requestCode()
    {
        // The new message is found by comparing the outbox before and after the request. The
        // result is a null string if no message was added or the added one holds no code, so
        // callers that depend on a code should check its size.
        const QStringList before = server.outboxMessages();
        // Spelled unlike the stored address, so that finding the account must not depend on case.
        const HttpAnswer answer = server.post("/api/auth/request-recovery", {{"email", "Ada@Example.org"}});
        EXPECT_EQ(answer.status, 200);
        // 900 seconds are the 15 minutes after which a code is refused.
        EXPECT_EQ(answer.json, Json({{"status", "ok"}, {"expires_in", 900}}));
        for (const QString &message : server.outboxMessages()) {
            if (!before.contains(message)) {
                return codeFrom(message);
            }
        }
        return {};
    }

    HttpAnswer reset(const QString &code, const std::string &password = "new password")
    {
        // Returns the answer unchecked, because callers expect refusals as often as success.
        return server.post("/api/auth/reset-password", {{"email", "ada@example.org"},
                                                        {"recovery_token", code.toStdString()},
                                                        {"new_password", password}});
    }

    int login(const std::string &password)
    {
        // Login needs no device fields, so none are sent here.
        return server.post("/api/auth/login", {{"username", "ada"}, {"password", password}}).status;
    }

    TestServer server;
    test::SeededAccount ada;
};

TEST_F(Recovery, CodeFromTheOutboxSetsTheNewPasswordAndVoidsTokens)
{
    const QString code = requestCode();
    // Stops early when no code was found; the reset would otherwise fail for a less obvious
    // reason.
    ASSERT_EQ(code.size(), 6);
    ASSERT_EQ(server.outboxMessages().size(), 1);
    EXPECT_TRUE(server.outboxMessages().front().contains(QStringLiteral("To: ada@example.org")));

    const HttpAnswer answer = reset(code);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json, Json({{"status", "ok"}}));
    EXPECT_EQ(login("old password"), 401);
    EXPECT_EQ(login("new password"), 200);
    // This refresh token was never spent and the clock stands still, so the refusal comes from the
    // reset itself: a changed password ends the sessions opened before it.
    EXPECT_EQ(server.post("/api/auth/refresh", {{"refresh_token", ada.refreshToken.toStdString()}}).status, 401);
}

TEST_F(Recovery, SpentExpiredAndOverTriedCodesAreRefused)
{
    // Used once.
    QString code = requestCode();
    ASSERT_EQ(reset(code).status, 200);
    // Each refused reset carries a password of its own, and the login after it shows that "new
    // password" is still in force. A refusal that changed the password anyway would be caught
    // there.
    EXPECT_EQ(reset(code, "another password").status, 400);
    EXPECT_EQ(login("new password"), 200);

    // Past its 15 minutes.
    code = requestCode();
    // Moves to the limit and not past it: a code aged exactly 900 seconds is already refused.
    server.advanceClock(15 * 60);
    EXPECT_EQ(reset(code, "late password").status, 400);
    EXPECT_EQ(login("new password"), 200);

    // Five wrong tries void it: the sixth try fails even with the right code.
    code = requestCode();
    // Picks a guess that is certain to be wrong: normally 000000, but 111111 if the real code
    // happens to be 000000.
    const QString wrong = code == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reset(wrong, "guessed password").status, 400);
    }
    // Without the five tries this code would be accepted, since it is fresh and unspent.
    EXPECT_EQ(reset(code, "sixth password").status, 400);
    EXPECT_EQ(login("new password"), 200);

    // A newer code replaces the older one (an hour on, past the request
    // limit and the try budget of the codes above).
    server.advanceClock(60 * 60 + 1);
    const QString older = requestCode();
    const QString newer = requestCode();
    // Two codes may turn out equal by chance; the older text would then be valid, so the check is
    // left out.
    if (older != newer) {
        EXPECT_EQ(reset(older, "older password").status, 400);
    }
    // The failed try with the older code counts as one at most, well short of the five that void a
    // code.
    EXPECT_EQ(reset(newer, "newest password").status, 200);
}

TEST_F(Recovery, UnknownEmailAnswersTheSameAndWritesNoMessage)
{
    const HttpAnswer answer = server.post("/api/auth/request-recovery", {{"email", "nobody@example.org"}});
    EXPECT_EQ(answer.status, 200);
    // The same answer as requestCode() expects for a known address, so the caller cannot tell the
    // two apart.
    EXPECT_EQ(answer.json, Json({{"status", "ok"}, {"expires_in", 900}}));
    EXPECT_TRUE(server.outboxMessages().isEmpty());
    // The answer still promises an expiry, yet no code may have been stored for an address without
    // an account.
    EXPECT_EQ(rowCount(server, "recovery_codes"), 0);
    // Refused with 400, the status a wrong code gets for a known address.
    EXPECT_EQ(server.post("/api/auth/reset-password", {{"email", "nobody@example.org"},
                                                       {"recovery_token", "123456"},
                                                       {"new_password", "x"}})
                  .status,
              400);
}

TEST(AuthEndpoints, DatabaseFileAndLogNeverHoldPasswordsTokensOrCodes)
{
    // Collects everything that must not turn up in clear: the first password is used to register,
    // the second is set by the reset, and tokens and the code are added as they are issued.
    std::vector<std::string> secrets = {"first secret password", "second secret password"};
    {
        TestServer server;
        const HttpAnswer registered =
            server.post("/api/auth/register-student", studentBody("ada", "ada@example.org", secrets[0]));
        ASSERT_EQ(registered.status, 200);
        secrets.push_back(registered.json["access_token"].get<std::string>());
        secrets.push_back(registered.json["refresh_token"].get<std::string>());
        // back() is the refresh token pushed just above; keep that order when adding secrets.
        const HttpAnswer refreshed = server.post("/api/auth/refresh", {{"refresh_token", secrets.back()}});
        secrets.push_back(refreshed.json["access_token"].get<std::string>());
        secrets.push_back(refreshed.json["refresh_token"].get<std::string>());
        ASSERT_EQ(server.post("/api/auth/request-recovery", {{"email", "ada@example.org"}}).status, 200);
        const QString code = codeFrom(server.outboxMessages().value(0));
        ASSERT_FALSE(code.isEmpty());
        secrets.push_back(code.toStdString());
        ASSERT_EQ(server.post("/api/auth/reset-password", {{"email", "ada@example.org"},
                                                           {"recovery_token", code.toStdString()},
                                                           {"new_password", secrets[1]}})
                      .status,
                  200);
        const HttpAnswer login = server.post("/api/auth/login", {{"username", "ada"}, {"password", secrets[1]}});
        ASSERT_EQ(login.status, 200);
        secrets.push_back(login.json["access_token"].get<std::string>());

        const QString log = server.logLines().join(QLatin1Char('\n'));
        // Shows that requests do reach the log; otherwise an empty log would pass the search
        // below.
        EXPECT_TRUE(log.contains(QStringLiteral("POST /api/auth/login 200")));
        QByteArray stored;
        // The wildcard also takes in files SQLite keeps beside the main one. With write-ahead
        // logging, recent rows may so far exist only there.
        for (const QString &name : QDir(server.dataDir()).entryList({QStringLiteral("corvida-server.sqlite*")})) {
            QFile file(QDir(server.dataDir()).filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            stored += file.readAll();
        }
        // A pattern that matched no file would leave nothing to search, and the checks below would
        // pass without testing anything.
        ASSERT_FALSE(stored.isEmpty());
        for (const std::string &secret : secrets) {
            EXPECT_FALSE(stored.contains(QByteArray::fromStdString(secret))) << secret;
            EXPECT_FALSE(log.contains(QString::fromStdString(secret))) << secret;
        }
    }
}

// Requests the library's parser cannot take, and paths meant to forge or
// colour log lines: each is logged, in one printable line of bounded
// length, with nothing of its headers.
TEST(AuthEndpoints, MalformedRequestsAreLoggedBoundedAndPrintableWithoutHeaderContent)
{
    TestServer server;
    // The "s3cret" part is the marker searched for in the log lines below.
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.s3cret-bearer-token";
    // The first two are no valid requests. The other three have a proper request line but a
    // troublesome path: an encoded line break followed by a made-up log entry, raw control
    // characters that would colour a terminal, and 5000 letters.
    const std::vector<std::string> requests = {
        // A header where the request line should be, or shifted into it.
        "Authorization: Bearer " + token + "\r\nHost: x\r\n\r\n",
        token + " /api/auth/login HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /api/x%0D%0A2027-01-15T08:00:00Z%20POST%20/api/forged%20200%201ms HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /api/\x1b[31mred\x7f HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nConnection: close\r\n\r\n",
    };
    for (const std::string &request : requests) {
        // A malformed request keeps its connection: one quiet second ends the read.
        test::RawClient client(server.port(), "127.0.0.1", 1);
        ASSERT_TRUE(client.send(request));
        const std::string answer = client.readToEnd();
        // Any 4xx will do, because a request may be turned down by the parser or later for its
        // unknown path.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
    }
    // Each answer went out after its line was logged.
    const QStringList lines = server.logLines().filter(QRegularExpression(QStringLiteral("^\\d{4}-")));
    // The filter kept only lines that begin with four digits and a dash, as a dated entry does, so
    // other output cannot make up the number.
    ASSERT_GE(lines.size(), qsizetype(requests.size())) << server.logLines().join(QLatin1Char('\n')).toStdString();
    for (const QString &line : lines) {
        // The path of 5000 letters can meet this limit only if it is shortened before logging.
        EXPECT_LE(line.size(), 320) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("s3cret"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("Authorization"))) << line.toStdString();
        for (const QChar c : line) {
            // Allows 0x20 to 0x7e, which shuts out line breaks, the escape character 0x1b and
            // 0x7f. ASSERT rather than EXPECT, so a bad line is reported once and not for each
            // character.
            ASSERT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7f) << line.toStdString();
        }
    }
    // The path has to appear still encoded, within one line and followed by its real status 404.
    // Decoded, its line break would have started a second entry claiming a 200.
    EXPECT_TRUE(lines.filter(QStringLiteral(" GET /api/x%0D%0A2027-01-15T08:00:00Z%20POST%20/api/forged%20200%201ms 404 "))
                    .size()
                == 1)
        << lines.join(QLatin1Char('\n')).toStdString();
}

TEST(AuthEndpoints, ASignInWaitingForContinueGetsItOnce)
{
    TestServer server;
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("right password"));
    // Built first because the headers must announce its exact length before it is sent.
    const std::string body = Json{{"username", "ada"}, {"password", "right password"}}.dump();
    test::RawClient client(server.port());
    // "Connection: close" makes the server end the connection after its answer, which is what lets
    // readToEnd() finish.
    ASSERT_TRUE(client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                            "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: "
                            + std::to_string(body.size()) + "\r\n\r\n"));
    // The body goes only once the server has asked for it.
    ASSERT_TRUE(test::waitUntil([&] { return !client.unanswered(); }));
    ASSERT_TRUE(client.send(body));
    const std::string answer = client.readToEnd();
    // The interim answer has no body, so the final status line follows directly after its blank
    // line.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ")) << answer;
    // The second search starts one character past the first hit, so it finds only a repeat. With
    // no hit at all, npos + 1 wraps to 0 and this check passes too; the one above covers that
    // case.
    EXPECT_EQ(answer.find("100 Continue", answer.find("100 Continue") + 1), std::string::npos) << answer;
}

TEST(AuthEndpoints, TwentyParallelSignInsAllSucceed)
{
    TestServer server;
    constexpr int kCount = 20;
    // All accounts exist before the first thread starts, so the threads compete over signing in
    // alone.
    for (int i = 0; i < kCount; ++i) {
        server.seedAccount(QStringLiteral("user%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
    }
    // Both vectors get their full size here and are not resized later. Each thread writes only to
    // its own index, so no lock is needed.
    std::vector<int> statuses(kCount, 0);
    std::vector<std::string> errors(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) {
        // The index is captured by value, because the loop changes it while threads are running.
        threads.emplace_back([&, i]() {
            const std::string n = std::to_string(i);
            const HttpAnswer answer = server.post(
                "/api/auth/login",
                withDevice({{"username", "user" + n}, {"password", "password " + n}}, "device-" + n));
            statuses[std::size_t(i)] = answer.status;
            errors[std::size_t(i)] = answer.error;
        });
    }
    // The results may be read only after each thread has been joined.
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(kCount, 200)) << ::testing::PrintToString(errors);
    // Each sign-in sends a device key of its own, "device-0" to "device-19", and seeding an
    // account adds no device.
    EXPECT_EQ(rowCount(server, "devices"), kCount);
    // An access token and its refresh token share one row: 20 seeded pairs and 20 new ones make
    // 40.
    EXPECT_EQ(rowCount(server, "tokens"), 2 * kCount); // the seeded pairs and the new ones
}

TEST(AuthEndpoints, BadInputIsAJsonErrorAndStoresNothing)
{
    // The small limit lets a body of little more than 5000 bytes count as oversized.
    TestServer server(TestServer::Options{.routes = {}, .maxBodyBytes = 4096});
    server.seedAccount("ada", Role::Student);
    // Counted after seeding, so the rows of the seeded account are on both sides of the
    // comparison.
    const int before = totalRows(server);
    struct Case {
        const char *name;
        const char *path;
        // Held as text, not as Json, since some of the cases are not valid JSON.
        std::string body;
        int status;
    };
    const std::string oversized = studentBody(std::string(5000, 'a')).dump();
    // Where a case is built from a full body, one field alone is wrong, so the expected status has
    // one cause. To add a case, keep the rest valid, or it may be refused for another reason.
    const std::vector<Case> cases = {
        {"malformed JSON", "/api/auth/register-student", "{\"username\": ", 400},
        {"empty body", "/api/auth/login", "", 400},
        {"array body", "/api/auth/register-student", "[]", 400},
        {"string body", "/api/auth/login", "\"ada\"", 400},
        {"name not a string", "/api/auth/register-student", changed(studentBody("x"), {{"username", 7}}).dump(), 400},
        {"password not a string", "/api/auth/login", R"({"username": "ada", "password": ["x"]})", 400},
        {"blank name", "/api/auth/register-student", studentBody("   ").dump(), 400},
        {"blank password", "/api/auth/register-student", studentBody("bob", "", " \t").dump(), 400},
        {"missing password", "/api/auth/login", R"({"username": "ada"})", 400},
        {"malformed e-mail", "/api/auth/register-student", studentBody("bob", "not-an-address").dump(), 400},
        {"device key not a string", "/api/auth/register-student",
         changed(studentBody("bob"), {{"device_key", false}}).dump(), 400},
        {"offset not an integer", "/api/auth/register-student",
         changed(studentBody("bob"), {{"timezone_offset_minutes", 1.5}}).dump(), 400},
        {"labels not integers", "/api/auth/register-teacher",
         changed(studentBody("bob"), {{"subject_label_ids", {"1"}}}).dump(), 400},
        {"contact flag not a boolean", "/api/auth/register-teacher",
         changed(studentBody("bob"), {{"contact_published", "yes"}}).dump(), 400},
        {"blank refresh token", "/api/auth/refresh", R"({"refresh_token": " "})", 400},
        {"recovery without e-mail", "/api/auth/request-recovery", "{}", 400},
        {"reset without code", "/api/auth/reset-password", R"({"email": "a@b.c", "new_password": "x"})", 400},
        {"oversized body", "/api/auth/register-student", oversized, 413},
        {"unknown path", "/api/auth/unknown", "{}", 404},
        {"unknown family", "/api/nothing/here", "{}", 404},
    };
    for (const Case &c : cases) {
        const HttpAnswer answer = server.postRaw(c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // Indexing a body that is not an object would go wrong, so the test stops here first.
        ASSERT_TRUE(answer.json.is_object()) << c.name << ": " << answer.body;
        EXPECT_TRUE(answer.json["message"].is_string()) << c.name;
        EXPECT_FALSE(answer.json["message"].get<std::string>().empty()) << c.name;
    }
    // The path exists but takes POST only, hence 405, while the unknown paths above give 404.
    EXPECT_EQ(server.get("/api/auth/login").status, 405);
    EXPECT_EQ(totalRows(server), before);
}

} // namespace
} // namespace corvida
