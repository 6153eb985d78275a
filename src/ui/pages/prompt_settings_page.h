#pragma once

// Where a teacher overrides the tutor's "learn" and "review" prompts for a
// scope (teacher default, a student, a course, a student on a course), keeps
// every version in a history, compares an old version with the prompt in
// force, makes one current again or drops the scope's override; with the
// scope's student prompt profile, pass rule and merged profile preview.
// Everything it reads and writes is in the local database; synchronisation
// carries the changes to the server.

#include "services/tutoring/prompt_settings_service.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;
class PromptTile;
class StudentPassRuleSection;
class StudentPromptPreviewSection;
class StudentPromptProfileSection;

class PromptSettingsPage : public QWidget {
    Q_OBJECT

public:
    PromptSettingsPage(AppContext &context, qint64 teacherId, QWidget *parent = nullptr);
    ~PromptSettingsPage() override;

    const std::vector<PromptScopeEntry> &scopes() const { return m_scopes; }
    bool loading() const { return m_loading; }
    // Chooses an entry of the scope list, as the drop-down does.
    void selectScope(int index);
    int selectedScope() const { return m_selected; }
    const std::shared_ptr<PromptSettingsService> &service() const { return m_service; }

    // The page's actions on one prompt of the selected scope (public for
    // its tests); failures are shown as a snack bar.
    QCoro::Task<void> openEditor(QString promptName);
    QCoro::Task<void> showCurrentPreview(QString promptName);
    QCoro::Task<void> showDiff(QString promptName, QString historicalContent);
    void resetToParent(const QString &promptName);
    void useVersion(const QString &promptName, qint64 templateId);

protected:
    bool event(QEvent *event) override;

private:
    friend class PromptTile;

    void loadScopes();
    void retranslate();
    void rebuildScopeContent();
    QString scopeLabel(const PromptScopeEntry &scope) const;
    QString promptLabel(const QString &promptName) const;
    PromptSlot slot(const QString &promptName) const;
    void startAction(QCoro::Task<void> task, const QString &what);

    std::shared_ptr<PromptSettingsService> m_service;
    qint64 m_teacherId;
    bool m_requested = false;
    bool m_loading = true;
    std::vector<PromptScopeEntry> m_scopes;
    int m_selected = -1;

    AppBar *m_bar;
    QProgressBar *m_progress;
    QLabel *m_loadError;
    QLabel *m_scopeLabel;
    QComboBox *m_scopeBox;
    QWidget *m_scopeContent;
    QVBoxLayout *m_scopeLayout;
    StudentPromptProfileSection *m_profile;
    StudentPassRuleSection *m_passRule;
    StudentPromptPreviewSection *m_preview = nullptr;
    std::vector<PromptTile *> m_tiles;
};

} // namespace corvida
