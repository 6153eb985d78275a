#pragma once

// The account part of the settings page's General tab, shown while somebody
// is signed in: the recovery e-mail kept by the server (shown masked, with a
// dialog to change it), the user's own local password and, for teachers, a
// student's local password and the remote study control PIN on the server.

#include "db/tables_accounts.h"
#include "services/client/account_records.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace corvida {

class AccountFormDialog;
class AppContext;
class MarketplaceApiService;

// The recovery e-mail as the section shows it: trimmed; "Not set" when
// blank; unmasked without an "@" or with it first or last; else the part
// before the first "@" masked: one character "*", two the first and "*",
// more the first, one "*" for each one between, and the last.
QString maskRecoveryEmail(const QString &email);

class AccountSection : public QWidget {
    Q_OBJECT

public:
    explicit AccountSection(AppContext &context, QWidget *parent = nullptr);
    ~AccountSection() override;

    // The user signed in when the page was built: none hides the section;
    // the profile is asked for once per user (after the current frame).
    void showUser(const std::optional<User> &user);
    // Asks the server for the profile again.
    QCoro::Task<void> loadProfile();

    // The dialogs; each ends when its dialog closes.
    QCoro::Task<void> changeRecoveryEmail();
    QCoro::Task<void> changePassword();
    QCoro::Task<void> changeStudentPassword();
    QCoro::Task<void> setRemoteControlPin();

protected:
    void changeEvent(QEvent *event) override;

private:
    enum class ProfileState { Idle, Loading, Loaded, Failed };

    void retranslate();
    void showProfile();
    void showMessage(const QString &text);
    void startDialog(QCoro::Task<void> task, const QString &what);
    QCoro::Task<void> submitRecoveryEmail(QPointer<AccountFormDialog> dialog);
    QCoro::Task<void> submitPassword(QPointer<AccountFormDialog> dialog);
    QCoro::Task<void> submitStudentPassword(QPointer<AccountFormDialog> dialog, std::vector<User> students);
    QCoro::Task<void> submitControlPin(QPointer<AccountFormDialog> dialog);

    AppContext *m_context;
    std::optional<User> m_user;
    std::optional<qint64> m_requestedUserId;
    std::shared_ptr<MarketplaceApiService> m_api;
    ProfileState m_state = ProfileState::Idle;
    std::optional<AccountProfileSummary> m_profile;
    QString m_error;

    QLabel *m_heading;
    QLabel *m_subheading;
    QProgressBar *m_loading;
    QLabel *m_loadError;
    QLabel *m_emailCaption;
    QLineEdit *m_email;
    QLabel *m_note;
    QPushButton *m_changeEmail;
    QPushButton *m_changePassword;
    QPushButton *m_studentPassword;
    QPushButton *m_controlPin;
};

} // namespace corvida
