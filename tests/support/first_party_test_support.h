#pragma once

// Helpers for tests of first-party clients against test::TestServer.
//
//   test::TestServer server;
//   test::SignedInStore ada = test::signInTestAccount(server, "ada", server::Role::Teacher);
//   // ada.storage.service holds ada's token pair; ada.account her server id,
//   // password and tokens. A client under test reads the tokens from it:
//   MarketplaceApiService api(ada.storage.service, {.baseUrl = server.baseUrl()});
//
//   auto recorder = std::make_shared<test::RecordingApiHttpClient>();
//   ... options.clientFactory = recorder->factory();
//   recorder->requests()  // every request sent, in order, through any connection it made
//   recorder->running()   // how many of them have not been answered yet
//
// The connections keep only a weak hold on what they record into: a request
// answered after the recorder has gone is recorded nowhere.
//
// A gate (RecordingApiHttpClient::holdBefore) keeps chosen requests back
// until the test releases them, which lets two calls meet in the same step.

#include "server/roles.h"
#include "services/client/api_http_client.h"
#include "support/protected_store_doubles.h"
#include "support/test_server.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace corvida::test {

struct SignedInStore {
    SeededAccount account;
    OpenedSecureStorage storage; // an in-memory store holding the account's token pair
};

// Seeds an account on the server and signs it into a new in-memory store.
SignedInStore signInTestAccount(TestServer &server, const QString &username,
                                server::Role role = server::Role::Student,
                                const QString &password = QStringLiteral("correct horse battery"));

// Real connections (buildFirstPartyApiHttpClient) that record every request
// before it goes out.
class RecordingApiHttpClient {
public:
    RecordingApiHttpClient();
    ~RecordingApiHttpClient();
    RecordingApiHttpClient(const RecordingApiHttpClient &) = delete;
    RecordingApiHttpClient &operator=(const RecordingApiHttpClient &) = delete;

    // A factory for a client's options: each call makes a new recording connection.
    ApiHttpClientFactory factory();

    struct Sent {
        int connection = 0; // 1 for the first connection the factory made
        ApiHttpRequest request;
    };
    const std::vector<Sent> &requests() const;
    int connectionsMade() const;
    // The paths of the requests, in order ("/api/auth/login").
    std::vector<QString> paths() const;
    // How many answers to requests for this path have come back to their callers.
    int answeredCount(const QString &path) const;
    // How many requests have been sent (or held) and not answered yet.
    int running() const;

    // Requests whose path is `path` wait until release() before they are sent.
    void holdBefore(const QString &path);
    // The answers of the next `count` requests for `path` wait until
    // release() before they reach their callers; later ones pass.
    void holdAnswersOf(const QString &path, int count);
    void release();
    // How many requests are being held now.
    int heldCount() const;

private:
    class Connection;
    struct Gate;
    struct Record;

    std::shared_ptr<Record> m_record;
};

} // namespace corvida::test
