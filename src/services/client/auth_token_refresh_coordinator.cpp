/*
 * Trades the stored refresh token for a new token pair over HTTP, with calls for the same server
 * sharing one exchange. The first caller puts a pending result into a process-wide map keyed by
 * normalised base URL, starts the exchange detached and then waits on that result just as later
 * callers do. Each waiter turns the shared outcome into its own bool or exception, and the starter
 * takes the entry out again once the outcome is in.
 */
#include "services/client/auth_token_refresh_coordinator.h"

#include "common/async.h"
#include "common/json.h"
#include "llm/base_url.h"
#include "services/client/api_http_client.h"
#include "services/device/secure_storage_service.h"

#include <map>

namespace corvida {

namespace {

// Three endings: ok means new tokens were stored; not ok without a message makes refresh() return
// false; a message makes it throw.
struct RefreshOutcome {
    bool ok = false;
    std::optional<QString> message{}; // set: a failure worth reporting
    std::optional<int> statusCode{};
};

// Pending refreshes by normalised base URL. Only the UI thread touches it.
std::map<QString, SharedResult<RefreshOutcome>> &inFlightByBaseUrl()
{
    static std::map<QString, SharedResult<RefreshOutcome>> map;
    return map;
}

QString storedRefreshToken(const SecureStorageService &storage)
{
    // An absent token and a blank one both come out empty, so callers need a single check.
    return storage.readAuthRefreshToken().value_or(QString()).trimmed();
}

QCoro::Task<RefreshOutcome> performRefresh(QString baseUrl, std::shared_ptr<ApiHttpClient> client,
                                           std::shared_ptr<SecureStorageService> storage, BusyServerWait wait)
{
    // Kept across the request, so that a 400 or 401 can be matched against what the store holds by
    // then.
    const QString refreshToken = storedRefreshToken(*storage);
    if (refreshToken.isEmpty()) {
        co_return RefreshOutcome{};
    }
    ApiHttpRequest request;
    request.method = "POST";
    request.url = QUrl(baseUrl + QStringLiteral("/api/auth/refresh"));
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dumpJsonUtf8(Json{{"refresh_token", toStd(refreshToken)}});

    ApiHttpResponse response;
    try {
        QCoro::Task<ApiHttpResponse> sending =
            sendWaitingOutBusyServer(std::move(client), std::move(request), std::move(wait));
        response = co_await std::move(sending);
    } catch (const FirstPartyTransportError &error) {
        // Only a request that got no answer reads as a failed refresh; any
        // other failure is a fault of ours and passes on as it is.
        co_return RefreshOutcome{false, QStringLiteral("Token refresh failed: ") + errorText(error)};
    }

    if (response.status >= 200 && response.status <= 299) {
        const std::optional<Json> parsed = tryParseJsonUtf8(response.body);
        // An unparsable body becomes a null value, which fails the object check below like any
        // other non-object.
        const Json decoded = parsed.value_or(Json());
        if (!decoded.is_object()) {
            co_return RefreshOutcome{false, QStringLiteral("Token refresh response invalid.")};
        }
        const QString accessToken = json::optionalString(decoded, "access_token").value_or(QString()).trimmed();
        const QString newRefreshToken = json::optionalString(decoded, "refresh_token").value_or(QString()).trimmed();
        // Checked before anything is written: half a pair leaves the stored tokens as they were.
        if (accessToken.isEmpty() || newRefreshToken.isEmpty()) {
            co_return RefreshOutcome{false, QStringLiteral("Token refresh response missing tokens.")};
        }
        storage->writeAuthTokens(accessToken, newRefreshToken);
        co_return RefreshOutcome{true};
    }
    if (response.status == 400 || response.status == 401) {
        // A sign-in or another refresh may have stored new tokens meanwhile;
        // those are not ours to delete.
        if (storedRefreshToken(*storage) == refreshToken) {
            storage->deleteAuthTokens();
        }
        co_return RefreshOutcome{};
    }
    // For example, a 429 asking for 15 minutes exceeds the default two-minute bound, so its wait
    // is reported in words along with status 429.
    const std::optional<QString> refused = busyRefusalText(response);
    co_return RefreshOutcome{false,
                             refused ? *refused
                                     : extractServerErrorText(response.status, response.body)
                                           .value_or(QStringLiteral("Token refresh failed.")),
                             response.status};
}

QCoro::Task<bool> awaitOutcome(SharedResult<RefreshOutcome> pending)
{
    const RefreshOutcome outcome = co_await pending;
    if (outcome.message) {
        throw AuthTokenRefreshException(*outcome.message, outcome.statusCode);
    }
    co_return outcome.ok;
}

} // namespace

QCoro::Task<bool> AuthTokenRefreshCoordinator::refresh(QString baseUrl, std::shared_ptr<ApiHttpClient> client,
                                                       std::shared_ptr<SecureStorageService> storage,
                                                       BusyServerWait wait)
{
    const QString key = normalizeBaseUrl(baseUrl);
    auto &map = inFlightByBaseUrl();
    // Nothing suspends between this lookup and the emplace below, so two callers on the UI thread
    // cannot both start a refresh. A caller that joins here has its own client, storage and wait
    // ignored.
    if (const auto found = map.find(key); found != map.end()) {
        QCoro::Task<bool> waiting = awaitOutcome(found->second);
        co_return co_await std::move(waiting);
    }
    SharedResult<RefreshOutcome> pending;
    map.emplace(key, pending);
    runDetached(pending.completeFrom(performRefresh(key, std::move(client), std::move(storage), std::move(wait))),
                QStringLiteral("Token refresh"));
    // The exception is held so that the entry is erased on failure too; left in the map, it would
    // hand the old outcome to later calls.
    std::exception_ptr failure;
    bool result = false;
    try {
        QCoro::Task<bool> waiting = awaitOutcome(pending);
        result = co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only this attempt's own entry goes; a later attempt may hold the key.
    if (const auto found = map.find(key); found != map.end() && found->second.sameAs(pending)) {
        map.erase(found);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

} // namespace corvida
