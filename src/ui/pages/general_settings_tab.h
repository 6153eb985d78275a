#pragma once

// The settings page's General tab: language, device name, limits, speech
// timing, folders, the log files and mode, "Save General Settings", the
// app version and the quit button. Fields edit the page's form; only the
// language takes effect at once.

#include "db/tables_prompts_settings.h"
#include "ui/pages/settings_form.h"

#include <QCoroTask>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace corvida {

class AccountSection;
class BackupRestoreSection;
class LanguageSelector;
class SettingsRows;
class SettingsPage;

class GeneralSettingsTab : public QWidget {
    Q_OBJECT

public:
    explicit GeneralSettingsTab(SettingsPage &page, QWidget *parent = nullptr);

    // Puts the form's values into the fields and switches.
    void showFields();
    // The read-only parts: the log files and the language shown.
    void refresh(const AppSetting &row);
    // "Manage registered devices" is offered to anyone signed in.
    void showSignedIn(bool signedIn);
    // Starts the app version's one load of this page state.
    void loadVersionOnce();

    // Places kept for the registered-devices button and the account and
    // backup sections.
    QWidget *devicesPlace() const { return m_devicesPlace; }
    QWidget *accountPlace() const { return m_accountPlace; }
    AccountSection *account() const { return m_account; }
    BackupRestoreSection *backup() const { return m_backup; }
    QWidget *backupPlace() const { return m_backupPlace; }

protected:
    void changeEvent(QEvent *event) override;

private:
    enum class VersionState { Loading, Loaded, Failed };

    QLineEdit *addField(const QString &objectName, const char *caption, bool translated, QString SettingsFormFields::*field);
    QLabel *addCaption(const char *caption, bool translated);
    void retranslate();
    void save();
    void pickLanguage(const std::optional<QString> &code);
    QCoro::Task<void> browse(QLineEdit *field, QString SettingsFormFields::*value, const char *title);
    QCoro::Task<void> loadVersion();
    void showVersion();

    SettingsPage &m_page;
    SettingsRows *m_rows;
    std::vector<std::pair<QLabel *, const char *>> m_captions;
    std::vector<std::pair<QPushButton *, const char *>> m_buttons;

    LanguageSelector *m_language = nullptr;
    QLineEdit *m_deviceName;
    QLineEdit *m_timeout;
    QLineEdit *m_maxTokens;
    QLineEdit *m_initialDelay;
    QLineEdit *m_textLead;
    QCheckBox *m_autoSend;
    QCheckBox *m_enterToSend;
    QLineEdit *m_audioPath;
    QLineEdit *m_logDirectory;
    QLabel *m_llmLogPath;
    QLabel *m_ttsLogPath;
    QComboBox *m_mode;
    QWidget *m_devicesPlace;
    QWidget *m_accountPlace;
    QWidget *m_backupPlace;
    AccountSection *m_account;
    BackupRestoreSection *m_backup;
    QProgressBar *m_versionProgress;
    QLabel *m_version;

    bool m_versionRequested = false;
    VersionState m_versionState = VersionState::Loading;
    QString m_versionText;
};

} // namespace corvida
