#pragma once

// The settings row as an application-wide change notifier: pages read the
// current row here, and every write goes through the repository and replaces
// the row with the one it returns. One instance per app widget.

#include "db/tables_prompts_settings.h"
#include "services/device/settings_repository.h"

#include <QObject>

#include <memory>
#include <optional>

namespace corvida {

class SettingsController : public QObject {
    Q_OBJECT

public:
    // Queues the first load; until it has run, settings() is none.
    explicit SettingsController(std::shared_ptr<SettingsRepository> repository, QObject *parent = nullptr);

    const std::optional<AppSetting> &settings() const { return m_settings; }
    // True until the first load has stored the row; a failed first load
    // leaves it true until the application restarts.
    bool isLoading() const { return m_loading; }

    // Both writers let a repository failure through to the caller, keeping
    // the previous row and notifying nobody. update() keeps the locale.
    void update(const SettingsUpdate &values);
    // A language code, or none for the system default.
    void updateLocale(const std::optional<QString> &code);

signals:
    void changed();

private:
    void load();
    void store(AppSetting row);

    std::shared_ptr<SettingsRepository> m_repository;
    std::optional<AppSetting> m_settings;
    bool m_loading = true;
};

} // namespace corvida
