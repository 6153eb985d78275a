#pragma once

// The backup part of the settings page's General tab: export of the local
// database to a file, restore from such a file followed by a restart of the
// whole application, and, for a signed-in student, the reset of the local
// course, session and progress cache to the server's copy.

#include "db/tables_accounts.h"
#include "services/sync/sync_progress.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvida {

class AppContext;

class BackupRestoreSection : public QWidget {
    Q_OBJECT

public:
    // A restore ends with the context's restartApp.
    explicit BackupRestoreSection(AppContext &context, QWidget *parent = nullptr);

    // The user signed in when the page was built; the server copy is offered
    // to students only.
    void showUser(const std::optional<User> &user);

    QCoro::Task<void> exportDatabase();
    QCoro::Task<void> restoreDatabase();
    QCoro::Task<void> takeServerCopy();

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void showMessage(const QString &text);
    void applyProgress(const SyncProgress &progress);
    void showCopyState();
    void startTask(QCoro::Task<void> task, const QString &what);

    AppContext *m_context;
    std::optional<User> m_user;
    bool m_copyRunning = false;
    std::optional<QString> m_status;
    QString m_detail;
    std::optional<double> m_fraction;
    bool m_copyFailed = false;

    QLabel *m_heading;
    QPushButton *m_export;
    QPushButton *m_restore;
    QLabel *m_explanation;
    QPushButton *m_serverCopy;
    QLabel *m_statusLabel;
    QLabel *m_detailLabel;
    QProgressBar *m_progress;
};

} // namespace corvida
