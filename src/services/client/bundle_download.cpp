#include "services/client/bundle_download.h"

#include "common/hashing.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <system_error>

namespace corvida {

namespace {

// The progress told to the caller at most once per this many bytes, besides
// each answer's start and end.
constexpr qint64 kReportEveryBytes = 256 * 1024;

[[noreturn]] void throwFileError(const QString &action, const QFile &file)
{
    throw CorvidaError(QStringLiteral("Cannot %1 %2: %3").arg(action, file.fileName(), file.errorString()));
}

// A download's file under its partial name, removed unless it was renamed
// over its target: also when the coroutine ends early or is destroyed.
struct PartialFile {
    QFile file;

    explicit PartialFile(const QString &path) : file(path) {}
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile()
    {
        if (!m_committed) {
            file.close();
            file.remove();
        }
    }

    // Renames the closed file over `target`, replacing one that is there.
    void commitAs(const QString &target)
    {
        std::error_code error;
        std::filesystem::rename(file.fileName().toStdString(), target.toStdString(), error);
        if (error) {
            throw CorvidaError(
                QStringLiteral("Cannot write %1: %2").arg(target, QString::fromStdString(error.message())));
        }
        m_committed = true;
    }

private:
    bool m_committed = false;
};

// The body's declared length; none when not given or not a number.
std::optional<qint64> declaredLength(const ApiHttpResponse &answer)
{
    const std::optional<QByteArray> header = answer.header("Content-Length");
    if (!header) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 length = header->trimmed().toLongLong(&ok);
    return ok && length >= 0 ? std::optional<qint64>(length) : std::nullopt;
}

// The bytes of one download kept so far, and what lets its rest be asked for.
struct BundleDownloadProgress {
    qint64 received = 0;
    std::optional<qint64> total;
    // The answer's strong "ETag": names the bytes, so that a resumed part is
    // known to belong to them. Empty: the download cannot resume.
    QByteArray entityTag;
    // Of the bytes so far: checked against the tag when it is their
    // SHA-256, as our server's is, and handed to the caller.
    std::optional<Sha256Stream> hash;

    bool resumable() const { return received > 0 && total && !entityTag.isEmpty(); }

    // Whether `answer` carries the rest of these bytes: a 206 of the same
    // tag from the next byte to the last.
    bool continuesWith(const ApiHttpResponse &answer) const
    {
        if (answer.status != 206 || !resumable() || answer.header("ETag").value_or(QByteArray()) != entityTag) {
            return false;
        }
        // "bytes <first>-<last>/<total>"
        const QByteArray range = answer.header("Content-Range").value_or(QByteArray()).trimmed();
        static const QRegularExpression kRange(QStringLiteral(R"(^bytes (\d+)-(\d+)/(\d+)$)"));
        const QRegularExpressionMatch match = kRange.match(QString::fromLatin1(range));
        if (!match.hasMatch()) {
            return false;
        }
        const qint64 first = match.captured(1).toLongLong();
        const qint64 last = match.captured(2).toLongLong();
        const qint64 size = match.captured(3).toLongLong();
        const std::optional<qint64> length = declaredLength(answer);
        return first == received && last == *total - 1 && size == *total && (!length || *length == size - first);
    }

    // From the first byte of `answer`'s whole body.
    void restart(const ApiHttpResponse &answer)
    {
        received = 0;
        const QByteArray tag = answer.header("ETag").value_or(QByteArray()).trimmed();
        const bool whole = answer.status == 200;
        total = whole ? declaredLength(answer) : std::nullopt;
        entityTag = whole && tag.startsWith('"') ? tag : QByteArray();
        hash.emplace();
    }

    void append(QFile &file, const QByteArray &bytes)
    {
        if (file.write(bytes) != bytes.size()) {
            throwFileError(QStringLiteral("write"), file);
        }
        received += bytes.size();
        if (hash) {
            hash->add(bytes.constData(), bytes.size());
        }
    }

    // The SHA-256 the tag names, when it is one.
    std::optional<QString> expectedHash() const
    {
        static const QRegularExpression kSha256(QStringLiteral("^\"([0-9a-fA-F]{64})\"$"));
        const QRegularExpressionMatch match = kSha256.match(QString::fromLatin1(entityTag));
        return match.hasMatch() ? std::optional<QString>(match.captured(1).toLower()) : std::nullopt;
    }
};

// Tells the caller how far the download is, no more often than every
// kReportEveryBytes while bytes arrive.
class StatusReporter {
public:
    explicit StatusReporter(BundleDownloadCallback callback) : m_callback(std::move(callback)) {}

    void tell(const BundleDownloadStatus &status)
    {
        if (m_callback) {
            m_reportedAt = status.received;
            m_callback(status);
        }
    }

    void arrived(const BundleDownloadStatus &status)
    {
        if (m_callback && status.received - m_reportedAt >= kReportEveryBytes) {
            tell(status);
        }
    }

private:
    BundleDownloadCallback m_callback;
    qint64 m_reportedAt = 0;
};

} // namespace

DownloadCutOffError::DownloadCutOffError(int sends, QString lastFailure)
    : CorvidaError(QCoreApplication::translate("corvida::BundleDownload",
                                               "The connection was cut during the download each of the %1 times "
                                               "it was tried.")
                       .arg(sends)),
      m_sends(sends),
      m_lastFailure(std::move(lastFailure))
{
}

QString bundleDownloadPartPath(const QString &targetPath)
{
    return targetPath + QStringLiteral(".part");
}

QCoro::Task<BundleDownloaded> runBundleDownload(FirstPartyRequestRunner runner, BundleDownload download)
{
    const QUrl url = download.url;
    const std::function<HttpHeaders(const QString &)> headers = download.headers;
    const QString &targetPath = download.targetPath;
    StatusReporter reporter(download.onProgress);
    // Set up once the first answer is in, so that an error answer leaves
    // nothing behind.
    std::optional<PartialFile> partial;
    BundleDownloadProgress progress;
    ApiHttpResponse head;
    for (int attempt = 1;; ++attempt) {
        const qint64 from = progress.resumable() ? progress.received : 0;
        const QByteArray tag = progress.entityTag;
        const FirstPartyRequestRunner::AuthorizedRequest build = [url, headers, from, tag](const QString &token) {
            ApiHttpRequest request{"GET", url, headers(token), {}};
            request.streamResponse = true;
            if (from > 0) {
                // The rest only if the server still has the same bytes;
                // otherwise it sends them all again.
                request.headers.emplace_back("Range", "bytes=" + QByteArray::number(from) + '-');
                request.headers.emplace_back("If-Range", tag);
            }
            return request;
        };
        // A 401 answer is dropped (its rest unread) when the refresh lets the
        // request go out again.
        QCoro::Task<ApiHttpResponse> sending = runner.sendAuthorized(build);
        const ApiHttpResponse answer = co_await std::move(sending);
        if (answer.status < 200 || answer.status > 299) {
            QCoro::Task<QByteArray> reading = readWholeBody(answer);
            const QByteArray body = co_await std::move(reading);
            std::rethrow_exception(download.refused(answer.status, body));
        }
        if (!partial) {
            if (!QDir().mkpath(QFileInfo(targetPath).absolutePath())) {
                throw CorvidaError(QStringLiteral("Cannot create the folder of %1.").arg(targetPath));
            }
            // The target appears only whole: a torn bundle would pass for a bundle.
            partial.emplace(bundleDownloadPartPath(targetPath));
            if (!partial->file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
                throwFileError(QStringLiteral("write"), partial->file);
            }
        }
        QFile &file = partial->file;
        const bool continued = progress.continuesWith(answer);
        if (!continued) {
            // Whole bytes from the start: those kept so far go.
            if (!file.resize(0) || !file.seek(0)) {
                throwFileError(QStringLiteral("write"), file);
            }
            progress.restart(answer);
            if (answer.status == 206) {
                // A part that does not follow on is no use; the next
                // request asks for the whole.
                if (attempt >= kBundleDownloadSends) {
                    std::rethrow_exception(download.malformed(QStringLiteral("Unexpected response format."), 206));
                }
                continue;
            }
        }
        const auto status = [&progress, attempt, continued] {
            return BundleDownloadStatus{.received = progress.received,
                                        .total = progress.total,
                                        .send = attempt,
                                        .resuming = attempt > 1 && continued};
        };
        reporter.tell(status());
        bool cut = false;
        try {
            // A connection that does not stream gives the body whole.
            if (!answer.body.isEmpty()) {
                progress.append(file, answer.body);
                reporter.arrived(status());
            }
            const std::shared_ptr<ApiHttpBodyStream> stream = answer.bodyStream;
            while (stream) {
                QCoro::Task<std::optional<QByteArray>> reading = stream->next();
                const std::optional<QByteArray> chunk = co_await std::move(reading);
                if (!chunk) {
                    break;
                }
                progress.append(file, *chunk);
                reporter.arrived(status());
            }
        } catch (const FirstPartyTransportError &failure) {
            // A connection closed under the body (a proxy or the server
            // restarting) is tried again a bounded number of times; a
            // silence that outlasted its deadline, or a client closed on
            // purpose, is not.
            if (failure.kind() != FirstPartyTransportError::Kind::ResetOrClosed) {
                throw;
            }
            if (attempt >= kBundleDownloadSends) {
                throw DownloadCutOffError(attempt, failure.message());
            }
            cut = true;
        }
        if (!cut) {
            reporter.tell(status());
            head = ApiHttpResponse{answer.status, answer.headers, {}, {}};
            break;
        }
        // The bar stays at the bytes kept while the next send is awaited.
        reporter.tell(BundleDownloadStatus{.received = progress.resumable() ? progress.received : 0,
                                           .total = progress.total,
                                           .send = attempt + 1,
                                           .resuming = progress.resumable()});
        QCoro::Task<void> pausing = runner.pauseAsUnreachable();
        co_await std::move(pausing);
    }
    QFile &file = partial->file;
    if (!file.flush()) {
        throwFileError(QStringLiteral("write"), file);
    }
    file.close();
    if (progress.received == 0) {
        std::rethrow_exception(
            download.malformed(QStringLiteral("Download returned empty body for %1.").arg(download.what), std::nullopt));
    }
    if (progress.total && *progress.total != progress.received) {
        std::rethrow_exception(download.malformed(QStringLiteral("Download of %1 was cut off (%2 of %3 bytes).")
                                                      .arg(download.what)
                                                      .arg(progress.received)
                                                      .arg(*progress.total),
                                                  std::nullopt));
    }
    const QString sha256 = progress.hash->finishHex();
    if (const std::optional<QString> expected = progress.expectedHash(); expected && *expected != sha256) {
        std::rethrow_exception(download.malformed(QStringLiteral("Download of %1 does not match its hash (expected %2, got %3).")
                                                      .arg(download.what, *expected, sha256),
                                                  std::nullopt));
    }
    partial->commitAs(targetPath);
    co_return BundleDownloaded{std::move(head), sha256};
}

} // namespace corvida
