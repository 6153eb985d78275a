#pragma once

// The page on which the application is configured: the General tab (limits,
// speech, folders, log mode, language, device name, version, quit) and the
// APIs tab (provider, key, models, saved configurations), both views over one
// SettingsForm. The form is filled once from the settings row; what the user
// types is kept through every later notice, language change and tab switch
// until the page closes. A settings notice only refreshes what the page
// shows read-only (log paths, pickers, the saved list).

#include "db/tables_prompts_settings.h"
#include "services/device/app_version_service.h"
#include "ui/pages/settings_form.h"

#include <QCoroTask>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QStackedWidget;
class QTabWidget;

namespace corvida {

class ApiSettingsTab;
class AppBar;
class AppContext;
class GeneralSettingsTab;
template <typename T>
class QueryStream;

class SettingsPage : public QWidget {
    Q_OBJECT

public:
    using VersionSource = std::function<QCoro::Task<AppVersionInfo>()>;

    struct Options {
        // The provider list; none: the environment's.
        SettingsForm::ProviderSource providers{};
        // The app version's one load; none: AppVersionService::load.
        VersionSource version{};
    };

    explicit SettingsPage(AppContext &context, QWidget *parent = nullptr);
    SettingsPage(AppContext &context, Options options, QWidget *parent = nullptr);
    ~SettingsPage() override;

    // What the tabs share.
    SettingsForm &form() { return m_form; }
    AppContext *context() const { return m_context; }
    // The loaded settings row; none while it loads.
    const AppSetting *row() const;
    // watchApiConfigs' last list; empty before its first.
    const std::vector<ApiConfig> &savedConfigs() const { return m_savedConfigs; }
    const VersionSource &versionSource() const { return m_versionSource; }

    // Recomputes what the tabs show from the form and the row, and queues
    // the stored key's read when the provider's base URL changed.
    void refresh();
    // A picker's coerced selection, adopted after the current frame while
    // the page lives.
    void reportCoercion(SettingsModelKind kind, const QString &value);
    void showMessage(const QString &text);
    void showFailure(const QString &what, std::exception_ptr error);

    QTabWidget *tabs() const { return m_tabs; }

protected:
    bool event(QEvent *event) override;

private:
    void attach();
    void followSettings();
    void fillOnce(const AppSetting &row);
    void readDeviceName();
    void readApiKey(const QString &baseUrl);
    void retranslate();

    SettingsForm m_form;
    VersionSource m_versionSource;
    AppContext *m_context;
    bool m_attached = false;
    std::vector<ApiConfig> m_savedConfigs;
    std::unique_ptr<QueryStream<std::vector<ApiConfig>>> m_configStream;

    AppBar *m_bar;
    QStackedWidget *m_stack;
    QTabWidget *m_tabs;
    GeneralSettingsTab *m_general;
    ApiSettingsTab *m_api;
};

} // namespace corvida
