// The signed-in account and the devices registered to it.

#include "services/client/marketplace_api_service.h"

#include <QUrl>

namespace corvida {

namespace {

// A URI component: letters, digits and - _ . ! ~ * ' ( ) stay, every other
// character goes out as its percent-encoded UTF-8 bytes, so a key holding
// "/" or blanks stays one path segment.
QString uriComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

} // namespace

QCoro::Task<AccountProfileSummary> MarketplaceApiService::getAccountProfile() const
{
    QCoro::Task<Json> getting = _get(m_runner, QStringLiteral("/api/account/profile"));
    const Json value = co_await std::move(getting);
    co_return AccountProfileSummary::fromJson(_requireObject(value));
}

QCoro::Task<void> MarketplaceApiService::updateRecoveryEmail(QString currentPassword, QString email) const
{
    Json body = {{"current_password", toStd(currentPassword)}, {"email", toStd(email.trimmed())}};
    QCoro::Task<Json> posting = _post(m_runner, QStringLiteral("/api/account/recovery-email"), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<std::vector<AccountDeviceSummary>> MarketplaceApiService::listAccountDevices() const
{
    QCoro::Task<Json> getting = _get(m_runner, QStringLiteral("/api/account/devices"));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, &AccountDeviceSummary::fromJson);
}

QCoro::Task<DeleteAccountDeviceResult> MarketplaceApiService::deleteAccountDevice(QString deviceKey) const
{
    const QString path = QStringLiteral("/api/account/devices/%1/delete").arg(uriComponent(deviceKey.trimmed()));
    QCoro::Task<Json> posting = _post(m_runner, path, Json::object());
    const Json value = co_await std::move(posting);
    co_return DeleteAccountDeviceResult::fromJson(_requireObject(value));
}

} // namespace corvida
