#pragma once

// A signed-in teacher against the in-process server, for the tests of the
// teacher-course and bundle client and the upload step; a scripted peer
// stands in only for answers our server never gives.

#include "common/zip_archive.h"
#include "services/client/marketplace_api_service.h"
#include "support/fake_llm_provider.h"
#include "support/first_party_test_support.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace corvida::test {

class TeacherCourseClientFixture : public ::testing::Test {
protected:
    TestServer server;
    SignedInStore teacher = signInTestAccount(server, QStringLiteral("ada"), server::Role::Teacher);
    qint64 label = server.seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    std::shared_ptr<RecordingApiHttpClient> recorder = std::make_shared<RecordingApiHttpClient>();

    // The teacher's client over recorded real connections.
    MarketplaceApiService api() const
    {
        return MarketplaceApiService(teacher.storage.service,
                                     {.baseUrl = server.baseUrl(), .clientFactory = recorder->factory()});
    }

    // The teacher's client talking to a scripted peer instead.
    MarketplaceApiService scriptedApi(const FakeLlmProvider &peer) const
    {
        return MarketplaceApiService(teacher.storage.service,
                                     {.baseUrl = peer.baseUrl(), .retryPause = std::chrono::milliseconds(1)});
    }

    // The last recorded request to that path.
    ApiHttpRequest lastRequestTo(const QString &path) const
    {
        for (auto it = recorder->requests().rbegin(); it != recorder->requests().rend(); ++it) {
            if (it->request.url.path() == path) {
                return it->request;
            }
        }
        ADD_FAILURE() << "no request to " << path.toStdString();
        return {};
    }

    template <typename Task>
    static MarketplaceApiException apiFailureOf(Task task)
    {
        try {
            run(std::move(task));
        } catch (const MarketplaceApiException &error) {
            return error;
        }
        ADD_FAILURE() << "the call did not fail with MarketplaceApiException";
        return MarketplaceApiException(QString());
    }

    // A small valid bundle zip at `path` whose one entry holds `text`.
    static QString writeBundle(const QString &path, const QString &text)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ZipWriter writer = ZipWriter::toFile(path);
        writer.addFile(QStringLiteral("course/contents.txt"), text.toUtf8());
        writer.finish();
        return path;
    }

    static QByteArray fileBytes(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

} // namespace corvida::test
