#include "llm/llm_http.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>

using namespace corvida;

// Only a plain, direct http URL is read from a connection of its own: TLS,
// a user name and a proxy stay with Qt's client, which knows how to speak them.
TEST(LlmHttp, OnlyPlainDirectHttpGoesOverItsOwnSocket)
{
    const struct {
        const char *url;
        bool own;
    } cases[] = {
        {"http://127.0.0.1:11434/v1/chat/completions", true},
        {"http://[::1]:8080/v1", true},
        {"HTTP://localhost/v1", true},
        {"https://api.example.com/v1/chat/completions", false},
        {"http://user:secret@localhost/v1", false},
        {"http:///v1", false},
        {"ftp://localhost/v1", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sendsOverOwnSocket(QUrl(QString::fromLatin1(c.url))), c.own) << c.url;
    }

    const QNetworkProxy before = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128));
    EXPECT_FALSE(sendsOverOwnSocket(QUrl(QStringLiteral("http://192.168.1.20:11434/v1"))));
    // As in Qt's client, the own machine is reached without the proxy.
    EXPECT_TRUE(sendsOverOwnSocket(QUrl(QStringLiteral("http://127.0.0.1:11434/v1"))));
    QNetworkProxy::setApplicationProxy(before);
}
