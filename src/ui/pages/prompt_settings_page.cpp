/*
 * Shows a teacher's prompts by scope and lets them be edited, previewed, compared, reset or
 * switched to an earlier version. The first show loads the scopes; choosing one sets m_selected
 * and rebuilds the preview section and a tile for each prompt name, while the profile and pass
 * rule sections are kept and pointed at the new scope. Tiles hold no scope of their own: they ask
 * the page's slot(), which reads m_selected, so the selection has to be set before tiles are
 * built. Writes go through the shared service, and a tile redraws when its history stream
 * delivers. Actions that open a dialog are coroutines started by startAction(); reset and
 * activation run directly.
 */
#include "ui/pages/prompt_settings_page.h"

#include "db/query_stream.h"
#include "llm/prompt_variable_registry.h"
#include "state/app_services.h"
#include "ui/pages/prompt_editor_dialog.h"
#include "ui/pages/student_prompt_sections.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"

#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

// The order here is the order of the tiles. promptLabel() calls every name but "learn" Review, so
// another name needs a label there too.
const QString kPromptNames[] = {QStringLiteral("learn"), QStringLiteral("review")};

// The label has no parent yet; it gets one when the layout it is added to belongs to a widget.
QLabel *dialogLabel(const QString &objectName)
{
    QLabel *label = dialogTextLabel(QString(), nullptr);
    label->setObjectName(objectName);
    return label;
}

// A read-only text over the page's window with one "Close" button.
QCoro::Task<void> showTextDialog(QWidget *context, DialogName name, QString title, QString text, bool monospace)
{
    // The strings and the name are taken by value because the coroutine may still be suspended
    // when the caller's own variables are gone.
    auto *dialog = new PageDialog(context, name, PageDialog::Placement::Inset);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(title, dialog));
    auto *body = new QPlainTextEdit(dialog);
    body->setObjectName(QStringLiteral("dialog_text"));
    body->setReadOnly(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Monospace text is not wrapped, so each line of a diff stays on one row and its columns line
    // up; other text wraps to the width of the field.
    body->setLineWrapMode(monospace ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    if (monospace) {
        body->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    }
    body->setPlainText(text);
    column->addWidget(body, 1);
    QPushButton *close = dialogButton(QStringLiteral("dialog_close_button"), pageText(context, PageText::Close), dialog);
    dialogButtonRow(column)->addWidget(close);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    // The result code is dropped: closing the dialog in whatever way means the same here.
    QCoro::Task<int> shown = dialog->openAndWait();
    co_await std::move(shown);
}

} // namespace

// One prompt of the selected scope: its override state, the actions and the
// history of every stored version. The history and the state follow the
// database, so they show the page's own writes at once.
class PromptTile : public QFrame {
public:
    // Builds the tile collapsed, reads the state once, then subscribes to the history. The page
    // must already have a valid selection, because slot() is called here. If the subscription
    // fails, the failure is logged and the tile still works, with an empty history.
    PromptTile(PromptSettingsPage *page, const QString &promptName, bool teacherDefault)
        : m_page(page)
        , m_promptName(promptName)
        , m_teacherDefault(teacherDefault)
        , m_header(new QToolButton())
        , m_title(dialogLabel(QStringLiteral("prompt_title_") + promptName))
        , m_subtitle(dialogLabel(QStringLiteral("prompt_subtitle_") + promptName))
        , m_body(new QWidget())
        , m_edit(new QPushButton())
        , m_preview(new QPushButton())
        , m_reset(new QPushButton())
        , m_historyHeading(dialogLabel(QStringLiteral("prompt_history_heading_") + promptName))
        , m_history(new QVBoxLayout())
    {
        setObjectName(QStringLiteral("prompt_tile_") + promptName);
        setFrameShape(QFrame::StyledPanel);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(12, 8, 12, 8);
        auto *head = new QHBoxLayout();
        m_header->setObjectName(QStringLiteral("prompt_tile_header_") + promptName);
        m_header->setCheckable(true);
        m_header->setAutoRaise(true);
        m_header->setIcon(appIcon(AppIcon::ChevronRight, themeColors().onSurface));
        m_header->setIconSize(QSize(24, 24));
        auto *titles = new QVBoxLayout();
        titles->setSpacing(2);
        QFont bold = m_title->font();
        bold.setBold(true);
        m_title->setFont(bold);
        titles->addWidget(m_title);
        titles->addWidget(m_subtitle);
        head->addWidget(m_header, 0, Qt::AlignTop);
        head->addLayout(titles, 1);
        column->addLayout(head);

        auto *body = new QVBoxLayout(m_body);
        body->setContentsMargins(28, 4, 0, 4);
        auto *buttons = new QHBoxLayout();
        m_edit->setObjectName(QStringLiteral("prompt_edit_") + promptName);
        m_preview->setObjectName(QStringLiteral("prompt_preview_") + promptName);
        m_reset->setObjectName(QStringLiteral("prompt_reset_") + promptName);
        buttons->addWidget(m_edit);
        buttons->addWidget(m_preview);
        buttons->addWidget(m_reset);
        buttons->addStretch(1);
        body->addLayout(buttons);
        m_historyHeading->setFont(bold);
        body->addWidget(m_historyHeading);
        m_history->setSpacing(4);
        body->addLayout(m_history);
        m_body->setVisible(false);
        column->addWidget(m_body);

        // setExpanded() sets the button's checked state again, but toggled is not sent for an
        // unchanged value, so this does not loop.
        connect(m_header, &QToolButton::toggled, this, [this](bool open) { setExpanded(open); });
        connect(m_edit, &QPushButton::clicked, this, [this] {
            m_page->startAction(m_page->openEditor(m_promptName), QStringLiteral("Editing a prompt"));
        });
        connect(m_preview, &QPushButton::clicked, this, [this] {
            m_page->startAction(m_page->showCurrentPreview(m_promptName), QStringLiteral("Previewing a prompt"));
        });
        connect(m_reset, &QPushButton::clicked, this, [this] { m_page->resetToParent(m_promptName); });

        const PromptSlot slot = m_page->slot(promptName);
        refreshState();
        try {
            // The stream is bound to the slot of this moment and would not follow a later change
            // of scope; the page therefore deletes its tiles and makes new ones when a scope is
            // selected.
            m_stream = m_page->service()->watchHistory(slot);
            m_stream->listen(
                this,
                [this](const std::vector<PromptTemplate> &versions) {
                    showHistory(versions);
                    // A stored, activated or reset version can change which template is active, so
                    // the subtitle is read again along with the list.
                    refreshState();
                },
                [this](const std::exception_ptr &error) {
                    logSilencedPageFailure(QStringLiteral("Watching prompt versions"), error);
                    showHistory({});
                });
        } catch (...) {
            logSilencedPageFailure(QStringLiteral("Watching prompt versions"), std::current_exception());
        }
        showHistory({});
        retranslate();
    }

    // Sets the button, the arrow and the body together, so a call from code and a click on the
    // header end in the same state.
    void setExpanded(bool open)
    {
        m_header->setChecked(open);
        m_header->setIcon(appIcon(open ? AppIcon::ExpandMore : AppIcon::ChevronRight, themeColors().onSurface));
        m_body->setVisible(open);
    }

    // Rebuilds the history rows too, since their texts were set when they were made. Passing
    // m_versions hands showHistory() a copy, so the list is not moved onto itself there.
    void retranslate()
    {
        m_title->setText(m_page->promptLabel(m_promptName));
        m_edit->setText(PromptSettingsPage::tr("Edit"));
        m_preview->setText(PromptSettingsPage::tr("Preview"));
        m_reset->setText(PromptSettingsPage::tr("Reset to Parent"));
        m_historyHeading->setText(PromptSettingsPage::tr("History"));
        showState();
        showHistory(m_versions);
    }

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange) {
            retranslate();
        }
        QFrame::changeEvent(event);
    }

private:
    // A failed read is logged and counts as no active template, so the subtitle does not go on
    // showing a custom version that could not be confirmed.
    void refreshState()
    {
        try {
            m_active = m_page->service()->activeTemplate(m_page->slot(m_promptName));
        } catch (...) {
            logSilencedPageFailure(QStringLiteral("Reading the active prompt"), std::current_exception());
            m_active.reset();
        }
        showState();
    }

    // The Custom case reads m_active, so it relies on overrideState() giving Custom only when its
    // first argument is true. The method works from the stored state alone, which lets
    // retranslate() call it without a database read.
    void showState()
    {
        switch (promptsettings::overrideState(m_active.has_value(), m_teacherDefault)) {
        case PromptOverrideState::Custom:
            m_subtitle->setText(PromptSettingsPage::tr("Current: Custom (%1)")
                                    .arg(promptsettings::formatTime(m_active->createdAt)));
            break;
        case PromptOverrideState::Default:
            m_subtitle->setText(PromptSettingsPage::tr("Current: Default"));
            break;
        case PromptOverrideState::Inherited:
            m_subtitle->setText(PromptSettingsPage::tr("Current: Inherited"));
            break;
        }
    }

    // Replaces the whole list: the old rows are taken out, then either one row per version or the
    // "No history yet." line is added. The versions are kept in m_versions so that a change of
    // language can redraw them.
    void showHistory(std::vector<PromptTemplate> versions)
    {
        m_versions = std::move(versions);
        // takeAt() gives null once the layout is empty, which ends the loop. A layout item does
        // not own its widget, so the two are deleted separately.
        while (QLayoutItem *item = m_history->takeAt(0)) {
            if (QWidget *widget = item->widget()) {
                // Deferred, because the rebuild may come while a button in this very row is still
                // handling its click.
                widget->deleteLater();
            }
            delete item;
        }
        if (m_versions.empty()) {
            QLabel *empty = dialogLabel(QStringLiteral("prompt_history_empty_") + m_promptName);
            empty->setText(PromptSettingsPage::tr("No history yet."));
            m_history->addWidget(empty);
            return;
        }
        for (const PromptTemplate &version : m_versions) {
            m_history->addWidget(historyRow(version));
        }
    }

    // Version ids are put into the object names, which keeps the rows of one history apart.
    QWidget *historyRow(const PromptTemplate &version)
    {
        auto *row = new QWidget();
        row->setObjectName(QStringLiteral("prompt_history_row_%1").arg(version.id));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        auto *texts = new QVBoxLayout();
        texts->setSpacing(0);
        QLabel *time = dialogLabel(QStringLiteral("prompt_history_time_%1").arg(version.id));
        time->setText(promptsettings::formatTime(version.createdAt));
        QLabel *snippet = dialogLabel(QStringLiteral("prompt_history_snippet_%1").arg(version.id));
        snippet->setText(promptsettings::snippet(version.content));
        // Takes the palette's own placeholder colour for the snippet, so it looks fainter than the
        // time above it and needs no fixed colour.
        QPalette muted = snippet->palette();
        muted.setColor(QPalette::WindowText, muted.color(QPalette::PlaceholderText));
        snippet->setPalette(muted);
        texts->addWidget(time);
        texts->addWidget(snippet);
        layout->addLayout(texts, 1);
        auto *diff = new QPushButton(QStringLiteral("Diff"));
        diff->setObjectName(QStringLiteral("prompt_diff_%1").arg(version.id));
        auto *use = new QPushButton(PromptSettingsPage::tr("Use"));
        use->setObjectName(QStringLiteral("prompt_use_%1").arg(version.id));
        layout->addWidget(diff, 0, Qt::AlignVCenter);
        layout->addWidget(use, 0, Qt::AlignVCenter);
        // The handlers below keep copies of the id and the content: version refers to an element
        // of m_versions, which the next showHistory() replaces.
        const qint64 id = version.id;
        const QString content = version.content;
        // The row is the context object, so the connection ends when the row is deleted.
        connect(diff, &QPushButton::clicked, row, [this, content] {
            m_page->startAction(m_page->showDiff(m_promptName, content), QStringLiteral("Comparing prompt versions"));
        });
        connect(use, &QPushButton::clicked, row, [this, id] { m_page->useVersion(m_promptName, id); });
        return row;
    }

    PromptSettingsPage *m_page;
    QString m_promptName;
    bool m_teacherDefault;
    std::optional<PromptTemplate> m_active;
    std::vector<PromptTemplate> m_versions;
    std::unique_ptr<QueryStream<std::vector<PromptTemplate>>> m_stream;
    QToolButton *m_header;
    QLabel *m_title;
    QLabel *m_subtitle;
    QWidget *m_body;
    QPushButton *m_edit;
    QPushButton *m_preview;
    QPushButton *m_reset;
    QLabel *m_historyHeading;
    QVBoxLayout *m_history;
};

// Builds the fixed frame of the page without loading any scopes; that waits for the first show.
// The service is shared with the sections and with running coroutines, so it can outlive the page
// while an editor is still open.
PromptSettingsPage::PromptSettingsPage(AppContext &context, qint64 teacherId, QWidget *parent)
    : QWidget(parent)
    , m_service(std::make_shared<PromptSettingsService>(context.services()->database,
                                                        context.services()->promptRepository))
    , m_teacherId(teacherId)
    , m_bar(new AppBar())
    , m_progress(new QProgressBar())
    , m_loadError(dialogLabel(QStringLiteral("prompt_scopes_error")))
    , m_scopeLabel(dialogLabel(QStringLiteral("prompt_scope_label")))
    , m_scopeBox(new QComboBox())
    , m_scopeContent(new QWidget())
    , m_scopeLayout(new QVBoxLayout(m_scopeContent))
    , m_profile(new StudentPromptProfileSection(m_service))
    , m_passRule(new StudentPassRuleSection(m_service))
{
    setObjectName(QStringLiteral("PromptSettingsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setBackButtonVisible(true);
    m_bar->setActions(buildAppBarActionsWithClose(this, &context));
    layout->addWidget(m_bar);

    auto *scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("prompt_settings_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    m_progress->setObjectName(QStringLiteral("prompt_scopes_loading"));
    // A range of 0 to 0 makes the bar show a busy animation instead of a percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    column->addWidget(m_progress);
    m_loadError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_loadError->hide();
    column->addWidget(m_loadError);
    m_scopeBox->setObjectName(QStringLiteral("prompt_scope"));
    m_scopeBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_scopeBox->setMinimumWidth(320);
    auto *scopeRow = new QVBoxLayout();
    scopeRow->setSpacing(4);
    scopeRow->addWidget(m_scopeLabel);
    scopeRow->addWidget(m_scopeBox, 0, Qt::AlignLeft);
    column->addLayout(scopeRow);
    m_scopeLayout->setContentsMargins(0, 0, 0, 0);
    m_scopeLayout->setSpacing(12);
    m_scopeLayout->addWidget(m_profile);
    m_scopeLayout->addWidget(m_passRule);
    column->addWidget(m_scopeContent);
    column->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    // Hidden until loadScopes() succeeds: there is nothing to choose before that, and the sections
    // have no scope yet.
    m_scopeLabel->hide();
    m_scopeBox->hide();
    m_scopeContent->hide();
    // activated is sent for a choice by the user and not for setCurrentIndex() or clear().
    // retranslate() can therefore refill the box without rebuilding the tiles.
    connect(m_scopeBox, &QComboBox::activated, this, [this](int index) { selectScope(index); });
    // The preview does not exist before the first scope is selected, hence the test.
    connect(m_profile, &StudentPromptProfileSection::changed, this, [this] {
        if (m_preview) {
            m_preview->refresh();
        }
    });
    retranslate();
}

PromptSettingsPage::~PromptSettingsPage() = default;

// Loads on the first show only. The flag is set before loading, so showing the page again, even
// after a failed load, does not start a second one.
bool PromptSettingsPage::event(QEvent *event)
{
    if (event->type() == QEvent::Show && !m_requested) {
        m_requested = true;
        loadScopes();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QWidget::event(event);
}

// Runs in one go, without a coroutine. On failure the error text takes the place of the progress
// bar and the scope controls stay hidden.
void PromptSettingsPage::loadScopes()
{
    try {
        m_scopes = m_service->loadScopes(m_teacherId);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Loading the prompt scopes failed:" << text;
        m_progress->hide();
        m_loadError->setText(text);
        m_loadError->show();
        return;
    }
    m_loading = false;
    m_progress->hide();
    m_scopeLabel->show();
    m_scopeBox->show();
    // Fills the box from the scopes just loaded; it has to come before selectScope(), which sets
    // an index in that box.
    retranslate();
    // With an empty list index 0 is out of range, so nothing is selected and the content stays
    // hidden.
    selectScope(0);
}

// The scope box is emptied and filled again because one of its labels is translated. clear() loses
// the current index, so m_selected is put back at the end.
void PromptSettingsPage::retranslate()
{
    m_bar->setTitle(tr("Prompt Templates"));
    m_scopeLabel->setText(tr("Prompt scope"));
    m_scopeBox->clear();
    for (const PromptScopeEntry &scope : m_scopes) {
        m_scopeBox->addItem(scopeLabel(scope));
    }
    m_scopeBox->setCurrentIndex(m_selected);
}

// The teacher default has a translated name; the other scopes carry their own label, which is
// shown as it is.
QString PromptSettingsPage::scopeLabel(const PromptScopeEntry &scope) const
{
    return scope.teacherDefault ? tr("Teacher default") : scope.label;
}

QString PromptSettingsPage::promptLabel(const QString &promptName) const
{
    return promptName == u"learn" ? tr("Learn") : tr("Review");
}

// Names the place a prompt is stored in: teacher, selected scope and prompt name. at() throws when
// m_selected is no index of m_scopes, so this must not be called before a scope is selected. The
// result is a value, and callers that wait keep it so that a later change of scope does not
// redirect their write.
PromptSlot PromptSettingsPage::slot(const QString &promptName) const
{
    const PromptScopeEntry &scope = m_scopes.at(size_t(m_selected));
    return {.teacherId = m_teacherId, .scope = scope.scope(), .promptName = promptName};
}

// Ignores an index outside the list: with three scopes 0 to 2 pass, while -1 and 3 change nothing.
// m_selected must be set before the rebuild, since the new tiles read it through slot().
void PromptSettingsPage::selectScope(int index)
{
    if (index < 0 || size_t(index) >= m_scopes.size()) {
        return;
    }
    m_selected = index;
    m_scopeBox->setCurrentIndex(index);
    rebuildScopeContent();
}

// Points the two lasting sections at the selected scope and replaces the rest. The content ends up
// in the order profile, pass rule, preview, Learn tile, Review tile.
void PromptSettingsPage::rebuildScopeContent()
{
    const PromptScopeEntry &scope = m_scopes.at(size_t(m_selected));
    m_profile->setScope(m_teacherId, scope.scope());
    m_passRule->setVisible(scope.hasPassRule());
    // The key is asked for only when the scope has a pass rule; otherwise the section is just
    // hidden and keeps its former key.
    if (scope.hasPassRule()) {
        m_passRule->setKey(scope.passRuleKey());
    }
    // Deleting a widget also takes it out of its layout, so the new widgets added below follow
    // directly after the pass rule. On the first call m_preview is null and m_tiles is empty, and
    // nothing is deleted.
    delete m_preview;
    for (PromptTile *tile : m_tiles) {
        delete tile;
    }
    // The pointers are dangling after the loop and must go before the new tiles are added.
    m_tiles.clear();
    m_preview = new StudentPromptPreviewSection(m_service, m_teacherId, scope.scope());
    m_scopeLayout->addWidget(m_preview);
    for (const QString &name : kPromptNames) {
        auto *tile = new PromptTile(this, name, scope.teacherDefault);
        m_tiles.push_back(tile);
        m_scopeLayout->addWidget(tile);
    }
    m_scopeContent->show();
}

// Hands the coroutine to startPageTask() together with a callback that shows a text in the snack
// bar. The callback holds the page weakly, because the task may report after the page was closed.
void PromptSettingsPage::startAction(QCoro::Task<void> task, const QString &what)
{
    startPageTask(this, std::move(task), what, [self = QPointer<PromptSettingsPage>(this)](const QString &text) {
        if (self) {
            SnackBar::show(self, text);
        }
    });
}

// Opens the editor and saves what it returns. Everything needed after the wait (slot, service, a
// weak pointer to the page) is taken before it, and the name is passed by value, because the page
// or the tile may be deleted while the dialog is open.
QCoro::Task<void> PromptSettingsPage::openEditor(QString promptName)
{
    QPointer<PromptSettingsPage> self(this);
    const PromptSlot target = slot(promptName);
    const std::shared_ptr<PromptSettingsService> service = m_service;
    const std::optional<PromptTemplate> active = service->activeTemplate(target);
    PromptEditorDialog::Options options;
    options.title = tr("Edit Prompt (%1)").arg(promptLabel(promptName));
    options.promptName = promptName;
    // Starts from the scope's own version if it has one, otherwise from the text that applies to
    // it now, so an inherited prompt can be adapted instead of written anew.
    options.startText = active ? active->content : service->promptInForce(target);
    options.promptVariables = promptsettings::variableRows(PromptVariableRegistry::allowedVariables(promptName));
    options.allVariables = promptsettings::variableRows(PromptVariableRegistry::allSupportedVariables());
    QCoro::Task<std::optional<QString>> editing = PromptEditorDialog::edit(this, std::move(options));
    const std::optional<QString> text = co_await std::move(editing);
    // Either the page is gone or the editor was cancelled; in both cases nothing is stored. Past
    // this point the page exists and may be used again.
    if (!self || !text) {
        co_return;
    }
    // The slot edited, even if another scope was chosen meanwhile.
    const PromptValidationResult result = service->saveTemplate(target, *text);
    // The service gives a validation result of its own, so the text may still be refused here; its
    // problems are then shown one per line instead of the success message.
    SnackBar::show(this, result.isValid() ? tr("Prompt saved.") : buildPromptValidationMessages(result).join(u'\n'));
}

// The text is read once, before the dialog opens, and does not follow later changes. Nothing of
// the page is used after the wait.
QCoro::Task<void> PromptSettingsPage::showCurrentPreview(QString promptName)
{
    const QString text = m_service->promptInForce(slot(promptName));
    QCoro::Task<void> shown =
        showTextDialog(this, "prompt_preview_dialog"_dialog, tr("Prompt Preview"), text, false);
    co_await std::move(shown);
}

// The current text goes in first and the historical one second, so the diff is read from the
// prompt in force towards the old version. The content is taken by value, as the row it came from
// may be rebuilt while the dialog is open.
QCoro::Task<void> PromptSettingsPage::showDiff(QString promptName, QString historicalContent)
{
    const QString current = m_service->promptInForce(slot(promptName));
    QCoro::Task<void> shown =
        showTextDialog(this, "prompt_diff_dialog"_dialog, QStringLiteral("Diff to current"),
                       promptsettings::unifiedLineDiff(current, historicalContent), true);
    co_await std::move(shown);
}

void PromptSettingsPage::resetToParent(const QString &promptName)
{
    const PromptSlot target = slot(promptName);
    // The lambda borrows target by reference, so it has to run before this call returns. The
    // success message appears only when the call gives true.
    if (runPromptSettingsAction(this, QStringLiteral("Resetting a prompt"), [&] { m_service->resetToParent(target); })) {
        SnackBar::show(this, tr("Reset to parent."));
    }
}

// Makes the stored version with this id the active one for the selected scope. The tile is not
// told directly; its subtitle is read again when the history stream delivers.
void PromptSettingsPage::useVersion(const QString &promptName, qint64 templateId)
{
    const PromptSlot target = slot(promptName);
    if (runPromptSettingsAction(this, QStringLiteral("Activating a prompt version"),
                               [&] { m_service->useVersion(target, templateId); })) {
        SnackBar::show(this, tr("Prompt set active."));
    }
}

} // namespace corvida
