#pragma once

// The three cards of the prompt settings page under its scope selector: the
// scope's student prompt profile, the pass rule of a student on a course
// version, and the merged profile the tutor will see for the scope.

#include "db/prompt_scope.h"
#include "db/query_params.h"
#include "services/tutoring/prompt_settings_service.h"

#include <QDateTime>
#include <QFrame>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace corvida {

// Runs one read or write of the settings; a failure is logged and shown as
// a snack bar with its text. False when it failed.
bool runPromptSettingsAction(QWidget *from, const QString &what, const std::function<void()> &work);

class StudentPromptProfileSection : public QFrame {
    Q_OBJECT

public:
    StudentPromptProfileSection(std::shared_ptr<PromptSettingsService> service, QWidget *parent = nullptr);

    // Loads the scope's profile when the scope differs from the last one.
    void setScope(qint64 teacherId, const PromptScope &scope);

    // Empties every field, then saves (which deletes the scope's profile).
    void clear();
    void save();

    QString statusText() const;

signals:
    // A save or clear went through.
    void changed();

protected:
    void changeEvent(QEvent *event) override;

private:
    void load();
    void retranslate();
    void showStatus();
    StudentPromptProfileFields fields() const;

    std::shared_ptr<PromptSettingsService> m_service;
    std::optional<std::pair<qint64, PromptScope>> m_scope;
    std::optional<QDateTime> m_lastSaved;
    QLabel *m_heading;
    QLabel *m_description;
    std::array<QLabel *, 8> m_labels{};
    std::array<QLineEdit *, 7> m_lines{};
    QPlainTextEdit *m_supportNotes;
    QPushButton *m_save;
    QPushButton *m_clear;
    QLabel *m_status;
};

// English in both languages.
class StudentPassRuleSection : public QFrame {
    Q_OBJECT

public:
    StudentPassRuleSection(std::shared_ptr<PromptSettingsService> service, QWidget *parent = nullptr);

    // Loads the rule when the key differs from the last one.
    void setKey(const StudentCourseKey &key);

    void save();
    // Deletes the stored rule and shows the defaults again.
    void resetToDefaults();

    QString statusText() const;

private:
    void load();
    void showStatus();

    std::shared_ptr<PromptSettingsService> m_service;
    std::optional<StudentCourseKey> m_key;
    std::optional<QDateTime> m_lastSaved;
    std::array<QLineEdit *, 4> m_fields{};
    QLabel *m_status;
};

class StudentPromptPreviewSection : public QFrame {
    Q_OBJECT

public:
    StudentPromptPreviewSection(std::shared_ptr<PromptSettingsService> service, qint64 teacherId,
                                const PromptScope &scope, QWidget *parent = nullptr);

    // Resolves the merged profile again.
    void refresh();

    QString profileText() const;
    QString preferencesText() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    std::shared_ptr<PromptSettingsService> m_service;
    qint64 m_teacherId;
    PromptScope m_scope;
    std::optional<StudentPromptContext> m_context;
    QString m_error;
    QLabel *m_heading;
    QLabel *m_profileLabel;
    QLabel *m_profile;
    QLabel *m_preferencesLabel;
    QLabel *m_preferences;
};

} // namespace corvida
