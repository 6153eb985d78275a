/*
 * Builds the dialog that edits a prompt template and hands the text back through a coroutine. The
 * caller awaits edit(), which opens the dialog and waits; the constructor puts the message box,
 * the template field and the variable lists into one scroll area, with the buttons below it. Each
 * change of the text and each press of Save run the same validator, so the box and Save judge by
 * the same rules. An accepted text travels through m_saved, a shared slot that edit() holds as
 * well, so reading it does not need the dialog.
 */
#include "ui/pages/prompt_editor_dialog.h"

#include "llm/prompt_variable_registry.h"
#include "ui/shell/theme.h"
#include "ui/widgets/page_texts.h"

#include <QEasingCurve>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace corvida {

// A result with missing names a and b and the unknown name c gives two entries, "Missing
// variables: a, b" and "Unknown variables: c". Three empty lists give no entry, which
// showMessages() takes as the sign to hide the box. The translations are looked up under
// PromptEditorDialog, since a free function has no tr() of its own.
QStringList buildPromptValidationMessages(const PromptValidationResult &result)
{
    const QString separator = QStringLiteral(", ");
    QStringList messages;
    if (!result.missingRequired.isEmpty()) {
        messages << PromptEditorDialog::tr("Missing variables: ") + result.missingRequired.join(separator);
    }
    if (!result.unknown.isEmpty()) {
        messages << PromptEditorDialog::tr("Unknown variables: ") + result.unknown.join(separator);
    }
    if (!result.invalid.isEmpty()) {
        messages << QStringLiteral("Invalid variables: ") + result.invalid.join(separator) +
                        QStringLiteral(". Prompt variables must stay English-only, for example {{student_input}}.");
    }
    return messages;
}

namespace {

QLabel *boldHeading(const QString &text, QWidget *parent)
{
    QLabel *heading = dialogTextLabel(text, parent);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    return heading;
}

// Names and descriptions are escaped because the label reads its text as HTML; a "<" in a
// description then shows as typed. Both go in through one arg() call, which keeps a "%2" inside a
// name from being replaced in turn. The double braces are plain text to arg(), so the name
// student_input shows as {{student_input}}.
void addVariableRows(QVBoxLayout *column, const std::vector<PromptVariableRow> &rows, QWidget *parent)
{
    for (const PromptVariableRow &row : rows) {
        auto *label = new QLabel(parent);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setContentsMargins(0, 4, 0, 4);
        // Bold, not semi-bold: the fonts here often lack a semi-bold face
        // and draw weight 600 as regular.
        label->setText(QStringLiteral("<b>{{%1}}: </b>%2")
                           .arg(row.name.toHtmlEscaped(), row.description.toHtmlEscaped()));
        column->addWidget(label);
    }
}

} // namespace

// The options are moved into m_options, so the body must read m_options and not the moved-from
// parameter. m_messageBox and m_editor start as null and are made once their parent, the scrolled
// content, exists.
PromptEditorDialog::PromptEditorDialog(QWidget *context, Options options)
    : PageDialog(context, "prompt_editor_dialog"_dialog, Placement::Inset)
    , m_options(std::move(options))
    , m_saved(std::make_shared<std::optional<QString>>())
    , m_scroll(new QScrollArea(this))
    , m_messageBox(nullptr)
    , m_editor(nullptr)
{
    QVBoxLayout *outer = dialogColumn(this);
    outer->addWidget(dialogTitleLabel(m_options.title, this));

    m_scroll->setObjectName(QStringLiteral("prompt_editor_scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 8, 0);
    column->setSpacing(0);

    m_messageBox = dialogTextLabel(QString(), content, true);
    m_messageBox->setObjectName(QStringLiteral("prompt_validation_box"));
    // The selector names the box by its object name, so the border and the padding stay with this
    // one label.
    m_messageBox->setStyleSheet(QStringLiteral("#prompt_validation_box { background: %1; color: %2; "
                                                "border: 1px solid %3; border-radius: 8px; padding: 10px; }")
                                    .arg(styleColor(themeColors().validationContainer),
                                         styleColor(themeColors().onValidationContainer),
                                         styleColor(themeColors().validationOutline)));
    column->addWidget(m_messageBox);
    column->addSpacing(12);

    QLabel *fieldLabel = dialogTextLabel(tr("Template"), content);
    column->addWidget(fieldLabel);
    column->addSpacing(4);
    m_editor = new QPlainTextEdit(content);
    m_editor->setObjectName(QStringLiteral("prompt_template_field"));
    m_editor->setPlainText(m_options.startText);
    // The height follows the font: 8 to 18 lines plus the frame. With a line spacing of 16 and a
    // frame width of 1, frame is 10 and the field stays between 138 and 298 pixels; longer text
    // scrolls inside it.
    const int line = QFontMetrics(m_editor->font()).lineSpacing();
    const int frame = 2 * m_editor->frameWidth() + 8;
    m_editor->setMinimumHeight(8 * line + frame);
    m_editor->setMaximumHeight(18 * line + frame);
    column->addWidget(m_editor);

    const QString separator = QStringLiteral(", ");
    column->addSpacing(12);
    column->addWidget(dialogTextLabel(
        tr("Required variables: ") + PromptVariableRegistry::requiredVariables(m_options.promptName).join(separator),
        content));
    column->addWidget(dialogTextLabel(
        tr("Allowed variables: ") + PromptVariableRegistry::allowedVariables(m_options.promptName).join(separator),
        content));
    column->addSpacing(12);
    column->addWidget(boldHeading(QStringLiteral("Prompt variables"), content));
    column->addSpacing(6);
    addVariableRows(column, m_options.promptVariables, content);
    column->addSpacing(12);
    column->addWidget(boldHeading(QStringLiteral("All supported variables"), content));
    column->addSpacing(6);
    addVariableRows(column, m_options.allVariables, content);
    column->addStretch(1);
    // content was made without a parent; the scroll area takes ownership of it here.
    m_scroll->setWidget(content);
    outer->addWidget(m_scroll, 1);

    QHBoxLayout *row = dialogButtonRow(outer);
    QPushButton *cancel = dialogButton(QStringLiteral("dialog_cancel_button"), pageText(context, PageText::Cancel), this);
    QPushButton *save = dialogButton(QStringLiteral("dialog_confirm_button"), tr("Save"), this);
    row->addWidget(cancel);
    row->addWidget(save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, [this] { this->save(); });

    // A starting text that already fails shows its problems at once.
    showMessages(liveMessages());
    // Connected after setPlainText(), so filling in the starting text does not come through here;
    // the call above makes the first check.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        const QStringList messages = liveMessages();
        // Typing that leaves the problems as they were redraws nothing.
        if (messages != m_messages) {
            showMessages(messages);
        }
    });
    m_editor->setFocus();
}

QCoro::Task<std::optional<QString>> PromptEditorDialog::edit(QWidget *context, Options options)
{
    auto *dialog = new PromptEditorDialog(context, std::move(options));
    // This copy keeps the slot alive across the wait. After the wait the dialog pointer must not
    // be used.
    const std::shared_ptr<std::optional<QString>> saved = dialog->m_saved;
    QCoro::Task<int> shown = dialog->openAndWait();
    const int code = co_await std::move(shown);
    // Cancel calls reject(), which gives another code than Accepted, and the slot is then left
    // unread.
    if (code != QDialog::Accepted) {
        co_return std::nullopt;
    }
    std::optional<QString> text = *saved;
    co_return text;
}

// Checks the field as it stands and changes nothing, so a caller can compare the outcome with
// m_messages before it redraws.
QStringList PromptEditorDialog::liveMessages() const
{
    return buildPromptValidationMessages(m_options.validator.validate(m_editor->toPlainText(), m_options.promptName));
}

// Keeps m_messages in step with the box. The textChanged handler compares against it, so text put
// into the box by another way would make that comparison stale.
void PromptEditorDialog::showMessages(const QStringList &messages)
{
    m_messages = messages;
    m_messageBox->setText(messages.join(u'\n'));
    m_messageBox->setVisible(!messages.isEmpty());
}

void PromptEditorDialog::save()
{
    const QString text = m_editor->toPlainText();
    const PromptValidationResult result = m_options.validator.validate(text, m_options.promptName);
    if (result.isValid()) {
        *m_saved = text;
        // Must come after the text is stored: accepting ends the wait in edit(), which then reads
        // the slot.
        accept();
        return;
    }
    showMessages(buildPromptValidationMessages(result));
    // After the redraw, bring the red box into view.
    QTimer::singleShot(0, this, [scroll = QPointer<QScrollArea>(m_scroll)] {
        if (!scroll) {
            return;
        }
        // With no start value set, the animation begins at the bar's current position and runs to
        // 0, the top, where the box lies. It deletes itself when it stops, so repeated failed
        // saves do not pile up animations.
        auto *animation = new QPropertyAnimation(scroll->verticalScrollBar(), "value", scroll);
        animation->setDuration(160);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->setEndValue(0);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

} // namespace corvida
