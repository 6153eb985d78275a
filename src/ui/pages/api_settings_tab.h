#pragma once

// The settings page's APIs tab: the provider, the key kept for its base URL
// in the protected store (tested by listing the provider's models), the text,
// thinking-effort and speech pickers, "Save API Config" and the saved
// configurations with Load and Delete.

#include "db/tables_prompts_settings.h"
#include "ui/pages/settings_form.h"

#include <QCoroTask>
#include <QWidget>

#include <array>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace corvida {

class SettingsPage;

class ApiSettingsTab : public QWidget {
    Q_OBJECT

public:
    explicit ApiSettingsTab(SettingsPage &page, QWidget *parent = nullptr);

    // Puts the form's key into the key field.
    void showKey();
    // The provider, its base URL, the test's state and the pickers, from the
    // form and the row; reports coerced model selections to the page.
    void refresh(const AppSetting &row);
    // Rebuilds the saved configurations' entries from the page's list.
    void showSavedConfigs();

    // The saved-configuration entry's title and subtitle lines.
    QString configTitle(const ApiConfig &config) const;
    QString configSubtitle(const ApiConfig &config) const;

protected:
    void changeEvent(QEvent *event) override;

private:
    struct Picker {
        SettingsModelKind kind;
        const char *caption;
        const char *emptyText;
        QLabel *label = nullptr;
        QComboBox *combo = nullptr;
        QLabel *empty = nullptr;
    };

    void buildPicker(Picker &picker, const QString &name);
    void showPicker(Picker &picker, const AppSetting &row);
    void retranslate();
    QCoro::Task<void> testKey();
    void clearKey();
    void saveConfig();
    void loadConfig(const ApiConfig &config);
    void deleteConfig(qint64 id);

    SettingsPage &m_page;
    QVBoxLayout *m_column;
    std::vector<std::pair<QLabel *, const char *>> m_captions;
    QComboBox *m_provider;
    QLabel *m_baseUrl;
    QLineEdit *m_key;
    QPushButton *m_testButton;
    QProgressBar *m_testSpinner;
    QPushButton *m_clearButton;
    QLabel *m_testError;
    std::array<Picker, 3> m_pickers;
    QLabel *m_effortLabel;
    QComboBox *m_effort;
    QPushButton *m_saveButton;
    QLabel *m_noConfigs;
    QVBoxLayout *m_configRows;
    std::vector<QWidget *> m_configEntries;
};

} // namespace corvida
