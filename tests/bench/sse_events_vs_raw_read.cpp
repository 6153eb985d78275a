// A streamed reply of 30,000 one-character events through the LLM client
// (request, event-stream parsing, each piece handed to the caller) against a
// plain socket read of the same answer from the same fake provider.
//
// A third figure, a bare QNetworkReply read of the same answer with nothing
// done to the bytes, shows what the client saves by reading a plain-HTTP
// stream from its own socket: Qt's HTTP client reads the socket unbuffered,
// a few system calls per HTTP chunk in its network thread, and every event
// here comes in a chunk of its own.
#include "llm/llm_service.h"

#include "support/fake_llm_provider.h"
#include "support/llm_test_doubles.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>

#include <algorithm>
#include <iomanip>
#include <iostream>

using namespace corvida;

namespace {

constexpr int kEvents = 30000;
constexpr int kRepeats = 3;
constexpr double kGoal = 1.5;

test::FakeHttpResponse reply()
{
    std::vector<std::string> deltas;
    deltas.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
        deltas.push_back(std::string(1, char('a' + i % 26)));
    }
    return test::FakeHttpResponse::openAiStream(deltas);
}

// Sends a bare request and reads the answer until the peer closes; returns
// the bytes read.
qint64 rawRead(quint16 port)
{
    QTcpSocket socket;
    QEventLoop loop;
    qint64 received = 0;
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        socket.write("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\n\r\n{}");
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll().size(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    loop.exec();
    received += socket.readAll().size();
    return received;
}

// The same request through a bare QNetworkAccessManager; returns the bytes
// of the body.
qint64 qtReplyRead(QNetworkAccessManager &client, quint16 port)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = client.post(request, QByteArrayLiteral("{}"));
    QEventLoop loop;
    qint64 received = 0;
    QObject::connect(reply, &QIODevice::readyRead, [&] { received += reply->readAll().size(); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    received += reply->readAll().size();
    delete reply;
    return received;
}

} // namespace

TEST(SseEventsBenchmark, ThirtyThousandOneCharacterEvents)
{
    test::FakeLlmProvider provider;
    test::LlmServiceDoubles doubles;
    LlmSettings &settings = doubles.settings->settings;
    settings.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    settings.providerId = QStringLiteral("openai");
    settings.model = QStringLiteral("gpt-4.1");
    settings.llmMode = QStringLiteral("LIVE");
    doubles.apiKeys->keys.insert(settings.baseUrl, QStringLiteral("sk-bench"));
    LlmService service = doubles.makeService();
    const test::FakeHttpResponse answer = reply();

    qint64 bestClient = std::numeric_limits<qint64>::max();
    qint64 bestRaw = std::numeric_limits<qint64>::max();
    qint64 bestQtReply = std::numeric_limits<qint64>::max();
    QNetworkAccessManager qtClient;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        provider.enqueue(answer);
        QElapsedTimer timer;
        timer.start();
        ASSERT_GT(rawRead(provider.port()), kEvents);
        bestRaw = std::min(bestRaw, timer.nsecsElapsed());

        provider.enqueue(answer);
        timer.restart();
        ASSERT_GT(qtReplyRead(qtClient, provider.port()), kEvents);
        bestQtReply = std::min(bestQtReply, timer.nsecsElapsed());

        provider.enqueue(answer);
        int chunks = 0;
        LlmCallRequest request;
        request.promptName = QStringLiteral("bench");
        request.renderedPrompt = QStringLiteral("Stream, please.");
        timer.restart();
        auto handle = service.startStreamingCall(request, [&](const QString &) { ++chunks; });
        const LlmCallResult result = test::run(handle.future());
        bestClient = std::min(bestClient, timer.nsecsElapsed());
        ASSERT_EQ(chunks, kEvents);
        ASSERT_EQ(result.text.size(), kEvents);
    }
    const double ratio = double(bestClient) / double(bestRaw);
    std::cout << std::fixed << std::setprecision(2) << kEvents << " events: client " << bestClient / 1000000.0
              << " ms, Qt network reply alone " << bestQtReply / 1000000.0 << " ms (ratio "
              << double(bestQtReply) / double(bestRaw) << "), raw read " << bestRaw / 1000000.0 << " ms\n";
    test::reportBenchmarkRatio("sse_events_vs_raw_read", ratio, kGoal);
}
