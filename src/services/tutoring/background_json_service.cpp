/*
 * Decodes short texts in place and long ones through QtConcurrent, awaiting the future so the
 * caller's event loop keeps running meanwhile.
 */
#include "services/tutoring/background_json_service.h"

#include <QCoroFuture>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>

namespace corvida {

namespace {

struct DecodeOutcome {
    std::optional<Json> value;
    std::exception_ptr error;
};

// Catches on the worker, since QtConcurrent would hand over a foreign exception as
// QUnhandledException; decode rethrows the original after the await.
DecodeOutcome decodeCaught(const QString &text)
{
    DecodeOutcome outcome;
    try {
        outcome.value.emplace(parseJson(text));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

} // namespace

QCoro::Task<Json> BackgroundJsonService::decode(QString text) const
{
    if (!decodesOnWorker(text)) {
        co_return parseJson(text);
    }
    // The worker gets its own copy of the text and hands back a plain value.
    QFuture<DecodeOutcome> future = QtConcurrent::run([text = std::move(text)]() { return decodeCaught(text); });
    DecodeOutcome outcome = co_await future;
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    co_return std::move(*outcome.value);
}

} // namespace corvida
