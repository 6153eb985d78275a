/*
 * Prepares signed-in accounts and wraps real HTTP connections so that a test can watch and delay
 * their traffic. The recorder owns one Record, which each Connection from its factory reaches
 * weakly and fills while passing requests to an inner client. A request picks up the gate in force
 * when it is sent and waits there either before going out or after its answer is back. Release a
 * gate before setting another, because release() opens only the latest one.
 */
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

// Shared by the Record and the sends that took it, so a held send still has its own gate to count
// down on after a newer one has replaced it.
struct RecordingApiHttpClient::Gate {
    QString path;
    SharedResult<void> opened;
    int held = 0;
    // Holds the answer, not the request: the server has already answered.
    bool answers = false;
    // How many more requests it may hold (negative: any number).
    int left = -1;

    // The default left of -1 is not lowered in send(), so it does not reach 0 and such a gate
    // holds until it is opened.
    bool holds(const QString &of) const { return of == path && !opened.isFinished() && left != 0; }
};

struct RecordingApiHttpClient::Record {
    std::vector<Sent> sent;
    std::vector<QString> answered;
    int connections = 0;
    int running = 0;
    std::shared_ptr<Gate> gate;
};

class RecordingApiHttpClient::Connection : public ApiHttpClient {
public:
    Connection(std::weak_ptr<Record> record, int number)
        : m_record(std::move(record)), m_number(number), m_inner(buildFirstPartyApiHttpClient())
    {
    }

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        // The recorder may be gone by the time the answer comes: every step
        // looks it up again. The connection itself may go while a request
        // is held, so the inner one is kept here.
        std::weak_ptr<Record> weak = m_record;
        std::shared_ptr<ApiHttpClient> inner = m_inner;
        const QString path = request.url.path();
        std::shared_ptr<Gate> gate;
        bool counted = false;
        if (std::shared_ptr<Record> record = weak.lock()) {
            // Logged before any waiting, so a held request already shows in requests() and
            // running(). It is copied because the original is moved into the inner client later.
            record->sent.push_back({m_number, request});
            ++record->running;
            counted = true;
            gate = record->gate;
        }
        // Counts the request as ended however it ends, an exception included.
        struct Ended {
            std::weak_ptr<Record> record;
            bool counted;
            ~Ended()
            {
                std::shared_ptr<Record> alive = record.lock();
                if (alive && counted) {
                    --alive->running;
                }
            }
        } ended{weak, counted};
        // Decided once, before sending. With holdAnswersOf(path, 1) the first request lowers left
        // from 1 to 0 and keeps its hold, while a second one finds 0 and passes, even if the first
        // is still unanswered.
        const bool holding = gate && gate->holds(path);
        if (holding && gate->left > 0) {
            --gate->left;
        }
        if (holding && !gate->answers) {
            ++gate->held;
            SharedResult<void> opened = gate->opened;
            co_await opened;
            --gate->held;
        }
        QCoro::Task<ApiHttpResponse> sending = inner->send(std::move(request));
        ApiHttpResponse answer = co_await std::move(sending);
        if (holding && gate->answers) {
            ++gate->held;
            SharedResult<void> opened = gate->opened;
            co_await opened;
            --gate->held;
        }
        // An exception from the inner client skips this step: the request then leaves running()
        // but does not count as answered.
        if (std::shared_ptr<Record> record = weak.lock()) {
            record->answered.push_back(path);
        }
        co_return answer;
    }

    void close() override { m_inner->close(); }

private:
    std::weak_ptr<Record> m_record;
    int m_number;
    std::shared_ptr<ApiHttpClient> m_inner;
};

RecordingApiHttpClient::RecordingApiHttpClient()
    : m_record(std::make_shared<Record>())
{
}

RecordingApiHttpClient::~RecordingApiHttpClient()
{
    // A request still held would otherwise wait for ever.
    release();
}

ApiHttpClientFactory RecordingApiHttpClient::factory()
{
    std::weak_ptr<Record> weak = m_record;
    return [weak]() -> std::shared_ptr<ApiHttpClient> {
        std::shared_ptr<Record> record = weak.lock();
        // Numbers start at 1; 0 marks a connection made after the recorder has gone.
        return std::make_shared<Connection>(weak, record ? ++record->connections : 0);
    };
}

// Refers to the live list: a further request can move its elements, so copy what has to outlast
// one.
const std::vector<RecordingApiHttpClient::Sent> &RecordingApiHttpClient::requests() const
{
    return m_record->sent;
}

int RecordingApiHttpClient::connectionsMade() const
{
    return m_record->connections;
}

std::vector<QString> RecordingApiHttpClient::paths() const
{
    std::vector<QString> paths;
    for (const Sent &sent : m_record->sent) {
        paths.push_back(sent.request.url.path());
    }
    return paths;
}

int RecordingApiHttpClient::answeredCount(const QString &path) const
{
    return int(std::count(m_record->answered.begin(), m_record->answered.end(), path));
}

int RecordingApiHttpClient::running() const
{
    return m_record->running;
}

void RecordingApiHttpClient::holdBefore(const QString &path)
{
    m_record->gate = std::make_shared<Gate>();
    m_record->gate->path = path;
}

void RecordingApiHttpClient::holdAnswersOf(const QString &path, int count)
{
    holdBefore(path);
    m_record->gate->answers = true;
    m_record->gate->left = count;
}

// The opened gate stays in place, but holds() is false for it from then on, so later requests pass
// until a new gate is set.
void RecordingApiHttpClient::release()
{
    if (m_record->gate) {
        m_record->gate->opened.setFinished();
    }
}

int RecordingApiHttpClient::heldCount() const
{
    return m_record->gate ? m_record->gate->held : 0;
}

} // namespace corvida::test
