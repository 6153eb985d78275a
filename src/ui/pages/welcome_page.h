#pragma once

// What the app shows while nobody is signed in: signing in, registering a
// teacher or a student, the UI language, password recovery and the
// application's version. A sign-in or registration sets the signed-in user;
// the sign-in routing then replaces this page, which never navigates itself.
// Every message is a snack bar; that of a failed sign-in or registration
// stays until it is closed or the user tries again.

#include "services/client/marketplace_records.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;
class AuthController;
class FlowLayout;
class LanguageSelector;

class WelcomePage : public QWidget {
    Q_OBJECT

public:
    explicit WelcomePage(AppContext &context, QWidget *parent = nullptr);
    ~WelcomePage() override;

    // The label ids chosen for a teacher registration, in the order chosen.
    const std::vector<qint64> &selectedSubjectLabelIds() const { return m_selectedLabelIds; }
    bool isBusy() const { return m_busy; }

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Caption {
        QLabel *label;
        const char *source;
    };
    enum class VersionState { Loading, Loaded, Failed, Missing };

    QWidget *buildTab(QWidget *form);
    QWidget *buildLoginForm();
    QWidget *buildTeacherForm();
    QWidget *buildStudentForm();
    // A registration form's column, opened with its note (translated with the others).
    QVBoxLayout *registrationColumn(QWidget *form);
    // The form's submit button at the column's foot.
    static QPushButton *addSubmitButton(QVBoxLayout *column, const QString &objectName, QWidget *form);
    QLineEdit *addField(QVBoxLayout *column, const QString &objectName, const char *caption,
                        bool obscured = false);
    void retranslate();
    void attach();
    void followSettings();
    void setBusy(bool busy);
    // The sign-in or registration waits for a busy server before it sends again.
    void showServerWait(qint64 pauseMs);
    QString loginButtonText() const;
    void showMessage(const QString &text);
    // A failed sign-in or registration: shown until closed or the next try.
    void showFailure(const QString &text);
    void dropFailure();
    // Shows the check's message when the value is blank after trimming.
    bool checkFilled(const QString &value, const QString &message);
    void setSubjectLabels(std::vector<SubjectLabelSummary> labels);
    void toggleSubjectLabel(qint64 id, bool selected);
    void showVersion();
    void pickLanguage(const std::optional<QString> &code);

    QCoro::Task<void> signIn();
    QCoro::Task<void> registerTeacher();
    QCoro::Task<void> registerStudent();
    QCoro::Task<void> loadSubjectLabels();
    QCoro::Task<void> loadVersion();
    // The end of every successful sign-in or registration.
    static QCoro::Task<void> prepareForAutoSync(AppContext *context);

    AuthController *auth() const;

    QPointer<AppContext> m_context;
    AppBar *m_bar;
    QTabWidget *m_tabs;
    QToolButton *m_settingsButton;
    std::vector<Caption> m_captions;
    std::vector<LanguageSelector *> m_languageSelectors;
    std::vector<QLabel *> m_versionLines;
    std::vector<QLabel *> m_notes;

    QLineEdit *m_loginUsername = nullptr;
    QLineEdit *m_loginPassword = nullptr;
    QPushButton *m_loginButton = nullptr;
    QProgressBar *m_loginSpinner = nullptr;
    QPushButton *m_forgotButton = nullptr;

    QLineEdit *m_teacherUsername = nullptr;
    QLineEdit *m_teacherPassword = nullptr;
    QLineEdit *m_teacherEmail = nullptr;
    QLineEdit *m_teacherDisplayName = nullptr;
    QLineEdit *m_teacherBio = nullptr;
    QLineEdit *m_teacherAvatarUrl = nullptr;
    QLineEdit *m_teacherContact = nullptr;
    QLabel *m_labelsHeading = nullptr;
    QLabel *m_labelsLoading = nullptr;
    QWidget *m_labelChips = nullptr;
    FlowLayout *m_labelChipFlow = nullptr;
    QCheckBox *m_contactPublic = nullptr;
    QPushButton *m_registerTeacherButton = nullptr;

    QLineEdit *m_studentUsername = nullptr;
    QLineEdit *m_studentPassword = nullptr;
    QLineEdit *m_studentEmail = nullptr;
    QPushButton *m_registerStudentButton = nullptr;

    bool m_attached = false;
    bool m_busy = false;
    bool m_waitingForServer = false; // the sign-in under way waits for a busy server
    bool m_labelsRequested = false;
    std::vector<SubjectLabelSummary> m_labels;
    std::vector<qint64> m_selectedLabelIds;
    bool m_versionRequested = false;
    VersionState m_versionState = VersionState::Loading;
    QString m_versionText;
    QString m_failure; // the failure the snack bar shows, "" when none
};

} // namespace corvida
