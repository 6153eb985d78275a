/*
 * Turns a caught error and a step label into two sentences, one for the user and one for the log.
 * The error is rethrown locally so that the catch clauses can sort it by type.
 */
#include "services/sync/sync_failure.h"

#include "services/client/artifact_sync_api_service.h"

#include <stdexcept>

namespace corvida {

SyncFailurePresentation describeSyncFailure(std::exception_ptr error, const QString &label)
{
    QString step = label.trimmed();
    if (step.isEmpty()) {
        step = QStringLiteral("Sync");
    }
    QString userDetail;
    QString logDetail;
    // Rethrowing a null exception_ptr is undefined behaviour, so a missing error is replaced by
    // one with empty text.
    if (!error) {
        error = std::make_exception_ptr(std::runtime_error(""));
    }
    // The two types that carry separate user and log texts come before the catch-all, which would
    // otherwise take them.
    try {
        std::rethrow_exception(error);
    } catch (const HomeSyncException &sync) {
        userDetail = sync.userText();
        logDetail = sync.logText();
    } catch (const ArtifactSyncApiException &artifacts) {
        userDetail = artifacts.message();
        logDetail = artifacts.detail();
    } catch (...) {
        // With type name "X" and text "disk full", the user detail is "disk full" and the log
        // detail "X: disk full".
        const QString text = errorDescription(std::current_exception()).trimmed();
        const QString type = errorTypeName(std::current_exception());
        userDetail = text.isEmpty() ? QStringLiteral("Unexpected error.") : text;
        logDetail = text.isEmpty() ? type : type + QStringLiteral(": ") + text;
    }
    const QString prefix = step + QStringLiteral(" failed: ");
    return {.userText = prefix + userDetail, .logText = prefix + logDetail};
}

} // namespace corvida
