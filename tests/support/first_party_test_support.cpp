#include "support/first_party_test_support.h"

#include "common/async.h"
#include "services/device/secure_storage_service.h"

#include <algorithm>

namespace corvida::test {

SignedInStore signInTestAccount(TestServer &server, const QString &username, server::Role role,
                                const QString &password)
{
    SignedInStore signedIn{server.seedAccount(username, role, password), makeOpenedSecureStorage()};
    signedIn.storage.service->writeAuthTokens(signedIn.account.accessToken, signedIn.account.refreshToken);
    return signedIn;
}

struct RecordingApiHttpClient::Gate {
    QString path;
    SharedResult<void> opened;
    int held = 0;
};

class RecordingApiHttpClient::Connection : public ApiHttpClient {
public:
    Connection(RecordingApiHttpClient *owner, int number)
        : m_owner(owner), m_number(number), m_inner(buildFirstPartyApiHttpClient())
    {
    }

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        m_owner->m_sent.push_back({m_number, request});
        std::shared_ptr<Gate> gate = m_owner->m_gate;
        if (gate && request.url.path() == gate->path && !gate->opened.isFinished()) {
            ++gate->held;
            SharedResult<void> opened = gate->opened;
            co_await opened;
            --gate->held;
        }
        const QString path = request.url.path();
        QCoro::Task<ApiHttpResponse> sending = m_inner->send(std::move(request));
        ApiHttpResponse answer = co_await std::move(sending);
        m_owner->m_answered.push_back(path);
        co_return answer;
    }

    void close() override { m_inner->close(); }

private:
    RecordingApiHttpClient *m_owner;
    int m_number;
    std::shared_ptr<ApiHttpClient> m_inner;
};

ApiHttpClientFactory RecordingApiHttpClient::factory()
{
    return [this]() -> std::shared_ptr<ApiHttpClient> { return std::make_shared<Connection>(this, ++m_connections); };
}

std::vector<QString> RecordingApiHttpClient::paths() const
{
    std::vector<QString> paths;
    for (const Sent &sent : m_sent) {
        paths.push_back(sent.request.url.path());
    }
    return paths;
}

int RecordingApiHttpClient::answeredCount(const QString &path) const
{
    return int(std::count(m_answered.begin(), m_answered.end(), path));
}

void RecordingApiHttpClient::holdBefore(const QString &path)
{
    m_gate = std::make_shared<Gate>();
    m_gate->path = path;
}

void RecordingApiHttpClient::release()
{
    if (m_gate) {
        m_gate->opened.setFinished();
    }
}

int RecordingApiHttpClient::heldCount() const
{
    return m_gate ? m_gate->held : 0;
}

} // namespace corvida::test
