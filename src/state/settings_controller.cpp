#include "state/settings_controller.h"

#include "common/errors.h"

#include <QMetaObject>

namespace corvida {

SettingsController::SettingsController(std::shared_ptr<SettingsRepository> repository, QObject *parent)
    : QObject(parent)
    , m_repository(std::move(repository))
{
    QMetaObject::invokeMethod(this, &SettingsController::load, Qt::QueuedConnection);
}

void SettingsController::load()
{
    try {
        AppSetting row = m_repository->load();
        m_loading = false;
        store(std::move(row));
    } catch (const std::exception &error) {
        // Nobody awaits the first load; the settings page keeps showing its
        // loading state and the locale stays the system's.
        qWarning("Loading the settings failed: %s", qPrintable(errorText(error)));
    }
}

void SettingsController::update(const SettingsUpdate &values)
{
    store(m_repository->update(values));
}

void SettingsController::updateLocale(const std::optional<QString> &code)
{
    store(m_repository->updateLocale(code));
}

void SettingsController::store(AppSetting row)
{
    m_settings = std::move(row);
    emit changed();
}

} // namespace corvida
