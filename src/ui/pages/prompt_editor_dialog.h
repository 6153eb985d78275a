#pragma once

// The editor of one prompt template: the text checked against the prompt
// variable registry while it is typed, the problems shown in a red box
// above it, the variables the prompt needs and may use with their
// descriptions, and Save handing the text back (exactly as typed) only
// when it passes the check. It stores nothing itself.

#include "llm/prompt_template_validator.h"
#include "services/tutoring/prompt_settings_service.h"
#include "ui/widgets/page_dialogs.h"

#include <QCoroTask>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QScrollArea;

namespace corvida {

// Up to three messages, in this order, each only when its list has names:
// the missing required variables, the variables the prompt may not use, the
// malformed placeholders.
QStringList buildPromptValidationMessages(const PromptValidationResult &result);

class PromptEditorDialog : public PageDialog {
    Q_OBJECT

public:
    struct Options {
        QString title{};
        QString promptName{};
        QString startText{};
        PromptTemplateValidator validator{};
        std::vector<PromptVariableRow> promptVariables{};
        std::vector<PromptVariableRow> allVariables{};
    };

    PromptEditorDialog(QWidget *context, Options options);

    // Opens the dialog over `context`'s window; the saved text, or none
    // when it was cancelled or went with its page.
    static QCoro::Task<std::optional<QString>> edit(QWidget *context, Options options);

    // The messages shown now (none: no red box).
    const QStringList &messages() const { return m_messages; }
    QPlainTextEdit *editor() const { return m_editor; }

private:
    QStringList liveMessages() const;
    void showMessages(const QStringList &messages);
    void save();

    Options m_options;
    QStringList m_messages;
    // Outlives the dialog, which is deleted once it closed.
    std::shared_ptr<std::optional<QString>> m_saved;
    QScrollArea *m_scroll;
    QLabel *m_messageBox;
    QPlainTextEdit *m_editor;
};

} // namespace corvida
