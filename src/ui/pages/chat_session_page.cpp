/*
 * Runs the session screen from its first show until it is left. Sending, editing and refreshing
 * all end in runTurn, which saves the visible control state, starts the tutor request, awaits it
 * and reads the control state back; the messages themselves reach the list through a database
 * watch. m_activeTurn holds the number of the running turn, 0 for none, and updateControls derives
 * the widgets' state from such members. The work is done in coroutines that the page may not
 * outlive, so code using members after a wait first checks a QPointer. A removed course stops the
 * turn and leads off the page.
 */
#include "ui/pages/chat_session_page.h"

#include "common/async.h"
#include "db/app_database.h"
#include "db/query_stream.h"
#include "services/speech/hold_to_talk_controller.h"
#include "services/speech/tts_service.h"
#include "services/sync/student_course_removal.h"
#include "services/tutoring/chat_message_actions.h"
#include "services/tutoring/session_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "ui/pages/chat_control_buttons.h"
#include "ui/pages/chat_message_list.h"
#include "ui/pages/chat_session_rules.h"
#include "ui/pages/chat_session_speech.h"
#include "ui/pages/chat_speech_controls.h"
#include "ui/pages/course_removal_notice.h"
#include "ui/pages/error_book_strip.h"
#include "ui/pages/session_footer_progress_badge.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

// What sets one kind of turn apart from another: sendMessage brings the draft and the recording,
// editMessage names a message to replace, and refreshAnswer sends no text. runTurn treats the rest
// alike.
struct ChatSessionPage::TurnPlan {
    // Empty for a refresh, and for a turn started without anything in the draft.
    QString input;
    QString promptName;
    std::optional<qint64> deleteFrom{}; // this message and all after it go first
    bool withClip = false;              // a waiting recording joins the student message
    // Set for a turn made from the draft; after an edit or a refresh, what stands in the input
    // field remains.
    bool clearDraft = false;
    QString failureTitle;
};

// Builds only what needs no services: the loading view, the error label and the body, of which one
// shows at a time. The services are fetched at the first show and the input widgets made in
// showLoaded, so until then m_input, m_speech and m_rename are null.
ChatSessionPage::ChatSessionPage(AppContext &context, qint64 sessionId, CourseVersion courseVersion, CourseNode node,
                                 bool readOnly, QWidget *parent)
    : QWidget(parent)
    , m_sessionId(sessionId)
    , m_courseVersion(std::move(courseVersion))
    , m_node(std::move(node))
    , m_readOnly(readOnly)
    , m_context(&context)
    , m_bar(new AppBar())
    , m_loadingView(new QWidget())
    , m_loadErrorLabel(new QLabel())
    , m_body(new QWidget())
    , m_list(new ChatMessageList())
    , m_inputArea(new QVBoxLayout())
{
    setObjectName(QStringLiteral("chat_session_page"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setBackButtonVisible(true);
    m_bar->setActions(buildAppBarActionsWithClose(this, m_context));
    layout->addWidget(m_bar);

    auto *loading = new QVBoxLayout(m_loadingView);
    auto *spinner = new QProgressBar();
    spinner->setObjectName(QStringLiteral("chat_loading_indicator"));
    // A range from 0 to 0 turns the bar into a busy indicator without a known end.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(160);
    loading->addStretch(1);
    loading->addWidget(spinner, 0, Qt::AlignCenter);
    loading->addStretch(1);
    layout->addWidget(m_loadingView, 1);

    m_loadErrorLabel->setObjectName(QStringLiteral("chat_load_error"));
    m_loadErrorLabel->setTextFormat(Qt::PlainText);
    m_loadErrorLabel->setWordWrap(true);
    m_loadErrorLabel->setAlignment(Qt::AlignCenter);
    m_loadErrorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_loadErrorLabel->setContentsMargins(24, 24, 24, 24);
    m_loadErrorLabel->hide();
    layout->addWidget(m_loadErrorLabel, 1);

    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(12, 8, 12, 12);
    body->setSpacing(8);
    body->addWidget(m_list, 1);
    connect(m_list, &ChatMessageList::editRequested, this,
            [this](const ChatMessage &m) { startTask(editMessage(m), QStringLiteral("Editing a message")); });
    connect(m_list, &ChatMessageList::refreshRequested, this,
            [this](const ChatMessage &m) { startTask(refreshAnswer(m), QStringLiteral("Refreshing a reply")); });
    body->addWidget(buildHistoryNotice());
    body->addLayout(m_inputArea);
    m_body->hide();
    layout->addWidget(m_body, 1);
    // Has to come after buildHistoryNotice, whose label and button it fills without asking whether
    // they exist.
    retranslate();
}

// The player is shared through the services and would play on after the page is gone. A page that
// was never shown has no services yet.
ChatSessionPage::~ChatSessionPage()
{
    if (m_services && m_services->ttsService) {
        m_services->ttsService->stopReplay();
    }
}

bool ChatSessionPage::event(QEvent *event)
{
    // The first show starts the loading; the flag keeps later shows from loading the session
    // again.
    if (event->type() == QEvent::Show && !m_initialised) {
        initialise();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QWidget::event(event);
}

void ChatSessionPage::initialise()
{
    m_initialised = true;
    m_services = m_context->services();
    if (m_context->settings) {
        // Settings reach into the send key's hint, the model list, the speech controls and the
        // rows' buttons, so all of these are brought up to date. A page without an input area has
        // no speech part.
        connect(m_context->settings, &SettingsController::changed, this, [this] {
            retranslate();
            refreshModelSelector();
            if (m_speech) {
                m_speech->refreshAvailability();
            }
            updateControls();
            // updateControls does this as well, but it returns early on a page without an input
            // area, whose rows need the new settings too.
            updateRowActions();
        });
    }
    if (m_context->auth) {
        connect(m_context->auth, &AuthController::changed, this, &ChatSessionPage::updateBadge);
    }
    // Remembers the turn that is running when the final sync starts, so that runTurn shows no
    // dialog if that turn then fails.
    connect(m_context, &AppContext::finalSyncStarting, this, [this] { m_turnEndedByLeave = m_activeTurn; });
    startTask(loadSession(), QStringLiteral("Loading the session"));
}

// Needs the services that initialise fetches, so it is not to be called before the first show.
AppDatabase &ChatSessionPage::database() const
{
    return *m_services->database;
}

std::optional<AppSetting> ChatSessionPage::settingsRow() const
{
    return m_context && m_context->settings ? m_context->settings->settings() : std::nullopt;
}

std::optional<User> ChatSessionPage::currentUser() const
{
    return m_context && m_context->auth ? m_context->auth->currentUser() : std::nullopt;
}

bool ChatSessionPage::sendOnEnter() const
{
    const std::optional<AppSetting> row = settingsRow();
    // Without a settings row, Enter sends.
    return !row || row->enterToSend;
}

// Starts a coroutine from a signal handler or an event, where nothing can await it. The text it
// reports appears in a snack bar, unless the page has been deleted by then.
void ChatSessionPage::startTask(QCoro::Task<void> task, const QString &what)
{
    startPageTask(this, std::move(task), what, [self = QPointer<ChatSessionPage>(this)](const QString &text) {
        if (self) {
            SnackBar::show(self, text);
        }
    });
}

// Sets the texts from the current state and can run at any stage: it skips the rename button and
// the input area while they do not exist. Besides a language change, new settings and a new title
// call for it.
void ChatSessionPage::retranslate()
{
    const QString title = m_title ? m_title->trimmed() : QString();
    // No title and a blank one both fall back to the number: session 12 is headed "Session 12".
    m_bar->setTitle(title.isEmpty() ? tr("Session %1").arg(m_sessionId) : title);
    m_historyNoticeText->setText(tr("Max tokens too small. Prompt history was truncated."));
    m_historyNoticeClose->setText(pageText(this, PageText::Close));
    if (m_rename) {
        m_rename->setToolTip(tr("Rename"));
    }
    if (!m_input) {
        return;
    }
    m_inputLabel->setText(tr("Your message"));
    m_input->setPlaceholderText(sendOnEnter() ? tr("Type here (Enter to send, Shift+Enter for new line)")
                                              : tr("Type here (Ctrl/Cmd+Enter to send)"));
    m_modelLabel->setText(tr("Model"));
    m_learn->setText(tr("Learn"));
    m_review->setText(tr("Review"));
    // The same words in both languages.
    m_easier->setText(QStringLiteral("Easier"));
    m_harder->setText(QStringLiteral("Harder"));
    m_exit->setText(tr("Exit"));
    // The Send button's text depends on whether a turn runs, so it is set there and not among the
    // fixed texts above.
    updateControls();
}

// --- Loading ---------------------------------------------------------------

QCoro::Task<void> ChatSessionPage::loadSession()
{
    QPointer<ChatSessionPage> self(this);
    std::optional<ChatSession> row;
    try {
        row = database().getSession(m_sessionId);
    } catch (const std::exception &error) {
        // Without this the page would stay in its loading view for ever.
        logSilencedPageFailure(QStringLiteral("Reading the session"), std::current_exception());
        showLoadFailure(pageErrorText(error));
        co_return;
    }
    // A missing row is not a load failure: the page opens under its number, and
    // watchForCourseRemoval sets up no watch for it.
    m_missing = !row.has_value();
    m_title = row ? row->title : std::nullopt;
    m_loading = false;
    // The widgets have to exist before the control state is applied to them, and that state has to
    // be known before an automatic first turn uses its mode.
    showLoaded();
    QCoro::Task<void> applying = applyPersistedSessionControl();
    co_await std::move(applying);
    // A dialog about a passed knowledge point may have been open during the wait, and the page
    // closed under it.
    if (!self) {
        co_return;
    }
    QCoro::Task<void> starting = maybeAutoStart();
    co_await std::move(starting);
}

void ChatSessionPage::showLoadFailure(const QString &text)
{
    m_loading = false;
    m_loadError = text;
    m_loadingView->hide();
    m_loadErrorLabel->setText(text);
    m_loadErrorLabel->show();
}

// Turns the loading view into the session. The input area is built only where input is allowed;
// elsewhere its widgets stay null for the page's whole life, which is why other methods check
// m_input, m_controls or m_model first.
void ChatSessionPage::showLoaded()
{
    m_loadingView->hide();
    m_body->show();
    retranslate();
    if (inputAllowed()) {
        m_rename = chatRenameButton();
        connect(m_rename, &QToolButton::clicked, this,
                [this] { startTask(renameSession(), QStringLiteral("Renaming the session")); });
        m_bar->setActions(buildAppBarActionsWithClose(this, m_context, {m_rename}));
        buildInputArea();
    }
    // Set before the message watch starts, because the list hands the player only to rows it
    // builds afterwards.
    m_list->setReplayService(m_services->ttsService);
    updateRowActions();
    // New and growing messages reach the screen through this watch; a turn does not pass its reply
    // to the list itself.
    m_messages = database().watchMessagesForSession(m_sessionId);
    m_messages->listen(
        this, [this](const std::vector<ChatMessage> &messages) { m_list->showMessages(messages); },
        [](const std::exception_ptr &error) {
            // The list keeps what it showed until the messages read again.
            logSilencedPageFailure(QStringLiteral("Watching the session's messages"), error);
        });
    watchForCourseRemoval();
}

// Lets the tutor open a session that has no messages yet, by a turn with a blank draft. It does
// nothing where input is not allowed or while a turn runs.
QCoro::Task<void> ChatSessionPage::maybeAutoStart()
{
    if (m_autoStarted || isSending() || !inputAllowed()) {
        co_return;
    }
    if (!database().getMessagesForSession(m_sessionId).empty()) {
        co_return;
    }
    // Set before the wait, so a second call during the turn starts nothing.
    m_autoStarted = true;
    QCoro::Task<void> sending = sendMessage(true);
    co_await std::move(sending);
}

QWidget *ChatSessionPage::buildHistoryNotice()
{
    // A row of the page's own column, not a snack bar over the window: it
    // stays until closed, and the controls under it must stay reachable.
    m_historyNotice = new QFrame();
    m_historyNotice->setObjectName(QStringLiteral("chat_history_truncated_notice"));
    applySnackBarStyle(*m_historyNotice);
    auto *row = new QHBoxLayout(m_historyNotice);
    row->setContentsMargins(16, 8, 8, 8);
    m_historyNoticeText = new QLabel();
    m_historyNoticeText->setTextFormat(Qt::PlainText);
    m_historyNoticeText->setWordWrap(true);
    row->addWidget(m_historyNoticeText, 1);
    m_historyNoticeClose = new QPushButton();
    m_historyNoticeClose->setObjectName(QStringLiteral("chat_history_truncated_close"));
    m_historyNoticeClose->setCursor(Qt::PointingHandCursor);
    m_historyNoticeClose->setAutoDefault(false);
    row->addWidget(m_historyNoticeClose);
    connect(m_historyNoticeClose, &QPushButton::clicked, m_historyNotice, &QWidget::hide);
    m_historyNotice->hide();
    return m_historyNotice;
}

// --- Layout of the input area ------------------------------------------------

void ChatSessionPage::buildInputArea()
{
    // Runs once, from showLoaded. The order of the widgets matters in places: the speech part is
    // given m_input, and the row of controls takes in the speech part's own widgets.
    AppDatabase &db = database();
    m_errorBook = new ErrorBookStrip(db, m_sessionId);
    m_inputArea->addWidget(m_errorBook);

    m_sendingLine = new QProgressBar();
    m_sendingLine->setObjectName(QStringLiteral("chat_sending_indicator"));
    m_sendingLine->setRange(0, 0);
    m_sendingLine->setTextVisible(false);
    m_sendingLine->setFixedHeight(2);
    m_sendingLine->hide();
    m_inputArea->addWidget(m_sendingLine);

    auto *inputRow = new QHBoxLayout();
    auto *field = new QVBoxLayout();
    field->setSpacing(2);
    m_inputLabel = new QLabel();
    m_inputLabel->setObjectName(QStringLiteral("chat_input_label"));
    field->addWidget(m_inputLabel);
    m_input = new QPlainTextEdit();
    m_input->setObjectName(QStringLiteral("chat_input"));
    // Tab moves on to the next control instead of being typed into the message.
    m_input->setTabChangesFocus(true);
    m_input->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: none; "
                                          "border-bottom: 1px solid %2; padding: 4px; }")
                               .arg(styleColor(themeColors().surfaceContainerHighest), styleColor(themeColors().outline)));
    // Key presses pass eventFilter before they reach the editor, which would otherwise take Enter
    // as a new line.
    m_input->installEventFilter(this);
    connect(m_input, &QPlainTextEdit::textChanged, this, &ChatSessionPage::handleInputChanged);
    field->addWidget(m_input);
    inputRow->addLayout(field, 1);
    // Made after the input field, which it is given. The last callback lets it send a
    // transcription through the same sendMessage that the Send button uses.
    m_speech = new ChatSessionSpeech(
        *m_context,
        this, m_services, [this] { return settingsRow(); },
        {.sessionId = m_sessionId, .courseVersionId = m_courseVersion.id, .teacherId = m_courseVersion.teacherId,
         .kpKey = m_node.kpKey},
        m_input, [this] { startTask(sendMessage(), QStringLiteral("Sending a transcription")); });
    connect(&m_speech->talk(), &HoldToTalkController::changed, this, &ChatSessionPage::updateControls);
    connect(m_speech, &ChatSessionSpeech::messageAudioChanged, m_list, &ChatMessageList::refreshActions);
    inputRow->addWidget(m_speech->micButton(), 0, Qt::AlignBottom);
    m_send = new QPushButton();
    m_send->setObjectName(QStringLiteral("chat_send_button"));
    // One button does both: it stops while a turn runs and sends otherwise, in line with the text
    // updateControls gives it.
    connect(m_send, &QPushButton::clicked, this, [this] {
        if (isSending()) {
            cancelRequest();
        } else {
            startTask(sendMessage(), QStringLiteral("Sending a message"));
        }
    });
    inputRow->addWidget(m_send, 0, Qt::AlignBottom);
    m_inputArea->addLayout(inputRow);

    m_controls = new QWidget();
    m_controls->setObjectName(QStringLiteral("chat_controls"));
    // A narrow window moves the controls that do not fit onto further lines.
    auto *row = new FlowLayout(m_controls);
    m_modelLabel = new QLabel();
    row->addWidget(m_modelLabel);
    m_model = new QComboBox();
    m_model->setObjectName(QStringLiteral("chat_model_selector"));
    m_model->setFixedWidth(320);
    m_model->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // activated is raised by the user's choice and not when refreshModelSelector refills the box,
    // so a refill is not taken for a choice.
    connect(m_model, &QComboBox::activated, this, [this](int index) {
        m_modelOverride = m_model->itemText(index);
        refreshModelSelector();
    });
    row->addWidget(m_model);
    m_learn = chatActionButton(QStringLiteral("learn_button"));
    m_review = chatActionButton(QStringLiteral("review_button"));
    connect(m_learn, &QPushButton::clicked, this,
            [this] { startTask(startNewLearnTurn(), QStringLiteral("Starting a learn turn")); });
    connect(m_review, &QPushButton::clicked, this,
            [this] { startTask(startNewReviewTurn(), QStringLiteral("Starting a review turn")); });
    row->addWidget(m_learn);
    row->addWidget(m_review);
    m_easier = chatHelpBiasChip(QStringLiteral("easier_chip"));
    m_harder = chatHelpBiasChip(QStringLiteral("harder_chip"));
    // clicked carries the chip's new state. setChecked in updateControls does not raise it, so
    // showing the stored bias does not save it again.
    connect(m_easier, &QPushButton::clicked, this,
            [this](bool checked) { chooseHelpBias(TutorHelpBias::easier, checked); });
    connect(m_harder, &QPushButton::clicked, this,
            [this](bool checked) { chooseHelpBias(TutorHelpBias::harder, checked); });
    row->addWidget(m_easier);
    row->addWidget(m_harder);
    row->addWidget(m_speech->controls());
    m_exit = new QPushButton();
    m_exit->setObjectName(QStringLiteral("exit_button"));
    m_exit->setFlat(true);
    connect(m_exit, &QPushButton::clicked, this, [this] { startTask(exitSession(), QStringLiteral("Exit")); });
    row->addWidget(m_exit);
    m_inputArea->addWidget(m_controls);

    m_apiConfigs = db.watchApiConfigs();
    m_apiConfigs->listen(
        this, [this](const std::vector<ApiConfig> &) { refreshModelSelector(); },
        [](const std::exception_ptr &error) {
            logSilencedPageFailure(QStringLiteral("Watching the saved configurations"), error);
        });
    // All widgets exist from here on. These calls size the empty field, add the badge, set the
    // texts and, through retranslate, the enabled states; the model box is filled at once, even if
    // no configurations have arrived yet.
    handleInputChanged();
    updateBadge();
    retranslate();
    refreshModelSelector();
}

// Called when the input area is built and on each change of the signed-in user. Before the
// controls exist there is no place for a badge.
void ChatSessionPage::updateBadge()
{
    if (!m_controls) {
        return;
    }
    const std::optional<User> user = currentUser();
    // The badge is for a student only; with another role, or with nobody signed in, the id is none
    // and a badge shown before is removed.
    const std::optional<qint64> student =
        user && user->role == u"student" ? std::optional<qint64>(user->id) : std::nullopt;
    // A change that leaves the student the same keeps the badge, as does a first call without a
    // student.
    if (student == m_badgeStudent) {
        return;
    }
    delete m_badge;
    m_badge = nullptr;
    m_badgeStudent = student;
    if (student) {
        m_badge = new SessionFooterProgressBadge(database(), *student, m_courseVersion.id, m_node.kpKey);
        // The cast rests on buildInputArea giving m_controls a FlowLayout. Index 0 puts the badge
        // ahead of the model selector.
        static_cast<FlowLayout *>(m_controls->layout())->insertWidget(0, m_badge);
    }
}

// --- The message list --------------------------------------------------------

void ChatSessionPage::updateRowActions()
{
    m_list->setActionContext({.settings = settingsRow(), .readOnly = !inputAllowed(), .sending = isSending()});
}

// Fits the field's height to the estimated number of lines whenever the text changes, whether it
// is typed, cleared or put there by the speech part.
void ChatSessionPage::handleInputChanged()
{
    const int lines = estimateInputLineCount(m_input->toPlainText());
    // A taller field takes height from the list, so the list goes back to its end. The jump is
    // queued to run after this handler has set the new height; a shrinking field leaves the list
    // where it is.
    if (lines > m_inputLines) {
        QMetaObject::invokeMethod(this, [this] { m_list->jumpToEnd(true); }, Qt::QueuedConnection);
    }
    m_inputLines = lines;
    const QMargins margins = m_input->contentsMargins();
    const int documentMargin = int(m_input->document()->documentMargin());
    // The lines, the document's margin above and below, the widget's own margins and 10 px more.
    // Three lines at a spacing of 18 with a document margin of 4 and no widget margins make 54 + 8
    // + 10 = 72.
    m_input->setFixedHeight(m_input->fontMetrics().lineSpacing() * lines + 2 * documentMargin + margins.top() +
                            margins.bottom() + 10);
}

// --- Keys --------------------------------------------------------------------

bool ChatSessionPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_input && event->type() == QEvent::KeyPress &&
        handleSendKey(static_cast<QKeyEvent *>(event))) {
        // Keeps the key from the editor, so a message sent with Enter gets no extra line break.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ChatSessionPage::keyPressEvent(QKeyEvent *event)
{
    // The send keys work anywhere on the page, not only in the draft; a
    // Shift+Enter outside the draft does nothing.
    if ((event->modifiers() & Qt::ShiftModifier) == 0 && handleSendKey(event)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ChatSessionPage::handleSendKey(const QKeyEvent *key)
{
    const ChatKeyAction action = chatKeyAction(key->key(), key->modifiers(), sendOnEnter());
    if (action == ChatKeyAction::LineBreak) {
        // A plain line break, not the editor's line separator.
        m_input->textCursor().insertText(QStringLiteral("\n"));
    } else if (action == ChatKeyAction::Send && !isSending() && inputAllowed() && m_input && !m_speech->sttBusy()) {
        startTask(sendMessage(), QStringLiteral("Sending a message"));
    }
    // True also for a send key that could not send, as during a turn: the key counts as used and
    // must not end up as a line break in the draft.
    return action != ChatKeyAction::None;
}

// --- Controls ----------------------------------------------------------------

void ChatSessionPage::updateControls()
{
    // What the controls show is derived from members here, so a caller changes the members first
    // and then calls this. Without an input area there is nothing to set.
    if (!m_input) {
        return;
    }
    const bool sending = isSending();
    m_sendingLine->setVisible(sending);
    m_input->setEnabled(!sending && !m_speech->talk().isTranscribing());
    // As Stop the button has to work whatever the speech part is doing; only as Send does it wait
    // for it.
    m_send->setEnabled(sending || !m_speech->sttBusy());
    m_speech->setSending(sending);
    m_rename->setEnabled(!sending);
    updateRowActions();
    m_send->setText(sending ? tr("Stop") : tr("Send"));
    m_send->setIcon(appIcon(sending ? AppIcon::Stop : AppIcon::Send, themeColors().onSurface));
    for (QWidget *control : {static_cast<QWidget *>(m_model), static_cast<QWidget *>(m_learn),
                             static_cast<QWidget *>(m_review), static_cast<QWidget *>(m_easier),
                             static_cast<QWidget *>(m_harder), static_cast<QWidget *>(m_exit)}) {
        control->setEnabled(!sending);
    }
    // A recommendation goes before the current mode: if review is recommended in learn mode,
    // Review alone lights up. Without one, the button of the current mode lights up, and only
    // while the step is a new turn.
    const bool noRecommendation = !m_recommendedAction.has_value();
    setChatButtonHighlighted(m_learn, m_recommendedAction == TutorFinishedAction::learn ||
                                (noRecommendation && m_mode == TutorMode::learn && m_step == TutorTurnStep::newTurn));
    setChatButtonHighlighted(m_review, m_recommendedAction == TutorFinishedAction::review ||
                                 (noRecommendation && m_mode == TutorMode::review && m_step == TutorTurnStep::newTurn));
    m_easier->setChecked(m_helpBias == TutorHelpBias::easier);
    m_harder->setChecked(m_helpBias == TutorHelpBias::harder);
    // Stands last in order to overrule the states set above. Exit and the other buttons inside
    // m_controls are disabled along with their parent.
    if (m_courseRemoved) {
        for (QWidget *control : {static_cast<QWidget *>(m_input), static_cast<QWidget *>(m_send),
                                 static_cast<QWidget *>(m_controls), static_cast<QWidget *>(m_speech->micButton()),
                                 static_cast<QWidget *>(m_rename)}) {
            control->setEnabled(false);
        }
    }
}

// Works out the models on offer from the settings, the saved configurations and the page's own
// choice, and refills the box. It runs again whenever one of these changes.
void ChatSessionPage::refreshModelSelector()
{
    if (!m_model) {
        return;
    }
    const std::optional<AppSetting> settings = settingsRow();
    // The watch may not have delivered anything yet; an empty list stands in, and the listener
    // calls this again when the configurations arrive.
    const std::vector<ApiConfig> configs =
        m_apiConfigs && m_apiConfigs->hasValue() ? m_apiConfigs->value() : std::vector<ApiConfig>{};
    const ChatModelChoice choice = chatModelChoice(resolveChatProvider(settings), settings, configs, m_modelOverride);
    // A choice that is blank or no longer offered gives way to the one shown: with "a" chosen,
    // options "b" and "c" and "b" selected, the override becomes "b". If nothing is selected, the
    // override stays as it was.
    const QString wanted = m_modelOverride ? m_modelOverride->trimmed() : QString();
    // The model shown is the model sent.
    if ((wanted.isEmpty() || !choice.options.contains(wanted)) && !choice.selection.isEmpty()) {
        m_modelOverride = choice.selection;
    }
    const QSignalBlocker blocker(m_model);
    m_model->clear();
    m_model->addItems(choice.options);
    // indexOf gives -1 for a selection that is not among the options, which leaves the box without
    // a current item.
    m_model->setCurrentIndex(int(choice.options.indexOf(choice.selection)));
}

void ChatSessionPage::chooseHelpBias(TutorHelpBias bias, bool selected)
{
    // A single value holds the bias, so checking one chip makes updateControls uncheck the other,
    // and unchecking the chosen one goes back to unchanged.
    m_helpBias = selected ? bias : TutorHelpBias::unchanged;
    // Choosing a bias drops the tutor's recommendation, and the highlight falls back to the mode
    // and step.
    m_recommendedAction.reset();
    updateControls();
    startTask(persistVisibleControl(), QStringLiteral("Saving the help bias"));
}

// --- Turns -------------------------------------------------------------------

QString ChatSessionPage::resolvePromptNameForSend() const
{
    // Any mode other than review uses the learn prompt.
    const QString name = m_mode == TutorMode::review ? QStringLiteral("review") : QStringLiteral("learn");
    return name.trimmed().toLower();
}

// The model chosen on the page comes first, then the one in the settings; if both are blank, the
// request names no model.
std::optional<QString> ChatSessionPage::resolveModelOverride() const
{
    const QString chosen = m_modelOverride ? m_modelOverride->trimmed() : QString();
    if (!chosen.isEmpty()) {
        return chosen;
    }
    const std::optional<AppSetting> settings = settingsRow();
    const QString model = settings ? settings->model.trimmed() : QString();
    return model.isEmpty() ? std::nullopt : std::optional<QString>(model);
}

// Makes a turn of the draft. It returns without a word on a read-only page, before the input area
// exists and while another turn runs.
QCoro::Task<void> ChatSessionPage::sendMessage(bool allowEmpty)
{
    if (m_readOnly || !m_services || !m_input || isSending()) {
        co_return;
    }
    QPointer<ChatSessionPage> self(this);
    const QString input = m_input->toPlainText().trimmed();
    // A blank draft is refused only in a session that already has messages, and only without
    // allowEmpty, which Learn, Review and the automatic start pass.
    if (input.isEmpty() && !allowEmpty && !database().getMessagesForSession(m_sessionId).empty()) {
        QCoro::Task<void> shown = showErrorDialog(tr("Please enter a message before sending."), tr("Message required"));
        co_await std::move(shown);
        co_return;
    }
    // The draft is left to runTurn, which clears it only after the turn has succeeded, so a failed
    // request does not cost the student the text.
    QCoro::Task<void> running = runTurn({.input = input,
                                         .promptName = resolvePromptNameForSend(),
                                         .withClip = true,
                                         .clearDraft = true,
                                         .failureTitle = tr("Request failed")});
    co_await std::move(running);
}

// Carries a turn through from start to end: delete the replaced messages, save the visible control
// state, start the request, await the reply, read the control state back. Stopping does not end
// this coroutine. It only changes m_activeTurn, so the later steps compare that with their own
// number.
QCoro::Task<void> ChatSessionPage::runTurn(TurnPlan plan)
{
    QPointer<ChatSessionPage> self(this);
    // Each turn gets a new number, so a stopped turn that is still winding down is not mistaken
    // for its successor. If turn 3 is stopped and turn 4 begun, turn 3 finds 4 here and leaves the
    // draft, the handle and the controls alone.
    const quint64 turn = ++m_lastTurn;
    m_activeTurn = turn;
    // Comes before the first wait, so that the controls are locked before another click can be
    // handled.
    updateControls();
    // The coroutine's own share keeps the services alive through the waits, even if the page is
    // deleted meanwhile.
    const std::shared_ptr<AppServices> services = m_services;

    TutorActionRequest request;
    request.course = m_courseVersion;
    request.node = m_node;
    request.sessionId = m_sessionId;
    request.promptName = plan.promptName;
    request.modelOverride = resolveModelOverride();
    request.studentInput = plan.input;
    m_speech->prepareTurn(m_mode);
    m_speech->decorate(request, plan.withClip);
    // The request may outlast the page, so the callback holds a QPointer and not the bare page.
    request.onHistoryTruncated = [self] {
        if (self) {
            self->m_historyNotice->show();
        }
    };

    // Only noted in the handler below, because co_await is not allowed inside a catch block; the
    // dialog follows at the end, when the controls are free again.
    std::optional<QString> failure;
    try {
        if (plan.deleteFrom) {
            // What the removed replies counted goes with them; the screen
            // takes the control state they leave, so a replaced answer is
            // graded against the question it answered.
            QCoro::Task<void> deleting = services->sessionService->deleteMessagesFrom(m_sessionId, *plan.deleteFrom);
            co_await std::move(deleting);
            if (!self) {
                co_return;
            }
            QCoro::Task<void> adopting = applyPersistedSessionControl();
            co_await std::move(adopting);
            if (!self) {
                co_return;
            }
        }
        // A failed save shows its own dialog and throws nothing on to here, so the turn goes ahead
        // regardless.
        QCoro::Task<void> persisting = persistVisibleControl();
        co_await std::move(persisting);
        if (!self) {
            co_return;
        }
        // The help bias as it is now, after the control write.
        request.helpBias = toWire(m_helpBias);
        QCoro::Task<RequestHandle<LlmCallResult>> starting = services->sessionService->startTutorAction(request);
        const RequestHandle<LlmCallResult> handle = co_await std::move(starting);
        if (!self) {
            co_return;
        }
        // A stop during the start finds no handle to cancel and only sets m_activeTurn to 0, which
        // this comparison notices.
        if (m_activeTurn == turn) {
            m_runningRequest = handle;
        } else {
            // Stopped before the engine handed the request over.
            handle.cancel();
        }
        // If this throws, the handlers below take over: afterReply is skipped and the draft stays
        // in the field.
        co_await handle;
        if (!self) {
            co_return;
        }
        m_speech->afterReply();
        // Picks up the mode, step, bias and recommendation that the reply left in the store. If a
        // knowledge point was passed, its dialog opens here, while the turn still counts as
        // running.
        QCoro::Task<void> applying = applyPersistedSessionControl();
        co_await std::move(applying);
        if (!self) {
            co_return;
        }
        // A stopped turn that finished anyway leaves the draft of the next one.
        if (m_activeTurn == turn && plan.clearDraft) {
            m_input->clear();
            m_input->setFocus();
        }
    } catch (const SessionGoneError &) {
        // The service refused: the course went under the turn.
        if (self) {
            handleCourseRemoved();
        }
    } catch (const std::exception &error) {
        failure = pageErrorText(error);
    }
    if (!self) {
        co_return;
    }
    // Only a turn that is still current resets this state. After a stop cancelRequest has already
    // done so, and a newer turn may own it by now.
    if (m_activeTurn == turn) {
        m_activeTurn = 0;
        m_runningRequest.reset();
        updateControls();
    }
    // A turn stopped by the course's removal, or by a quit or logout, ends
    // without a failure of its own.
    if (failure && !m_courseRemoved && turn != m_turnEndedByLeave) {
        QCoro::Task<void> shown = showErrorDialog(*failure, plan.failureTitle);
        co_await std::move(shown);
    }
}

QCoro::Task<void> ChatSessionPage::startNewLearnTurn()
{
    return startNewTurn(TutorMode::learn);
}

QCoro::Task<void> ChatSessionPage::startNewReviewTurn()
{
    return startNewTurn(TutorMode::review);
}

// Learn and Review share this: set the mode, mark a new turn, drop the recommendation so that the
// pressed button lights up, save, and send whatever the draft holds, even nothing.
QCoro::Task<void> ChatSessionPage::startNewTurn(TutorMode mode)
{
    QPointer<ChatSessionPage> self(this);
    m_mode = mode;
    m_step = TutorTurnStep::newTurn;
    m_recommendedAction.reset();
    updateControls();
    QCoro::Task<void> persisting = persistVisibleControl();
    co_await std::move(persisting);
    // A failed save may have held a dialog open during the wait, and the page can be gone after
    // it.
    if (!self) {
        co_return;
    }
    QCoro::Task<void> sending = sendMessage(true);
    co_await std::move(sending);
}

// Stops the turn as far as the page is concerned and frees the controls at once. runTurn wakes
// later, finds its number no longer current and leaves the draft alone. It may also be called with
// no turn running, as when the course is removed.
void ChatSessionPage::cancelRequest()
{
    if (m_runningRequest) {
        m_runningRequest->cancel();
    }
    m_runningRequest.reset();
    m_activeTurn = 0;
    if (m_speech) {
        m_speech->cancelTurn();
    }
    updateControls();
}

// Takes the message by value, because the signal's reference does not last through the waits and
// the row may get a new message meanwhile.
QCoro::Task<void> ChatSessionPage::editMessage(ChatMessage message)
{
    if (!inputAllowed() || isSending()) {
        co_return;
    }
    QPointer<ChatSessionPage> self(this);
    QCoro::Task<std::optional<QString>> asking = askEditedMessage(this, message.content);
    const std::optional<QString> edited = co_await std::move(asking);
    // The checks from the top are made again, since a turn may have begun while the dialog was
    // open. A cancelled or blank edit comes back as none and changes nothing.
    if (!self || !edited || isSending()) {
        co_return;
    }
    // With messages 5 to 9, editing 7 removes 7, 8 and 9 and then sends the new text. A waiting
    // recording and the draft are left out, as those two flags keep their false defaults.
    QCoro::Task<void> running = runTurn({.input = *edited,
                                         .promptName = promptNameForMessage(message, m_mode),
                                         .deleteFrom = message.id,
                                         .failureTitle = tr("Edit failed")});
    co_await std::move(running);
}

QCoro::Task<void> ChatSessionPage::refreshAnswer(ChatMessage message)
{
    if (!inputAllowed() || isSending() || !isRefreshableMessage(message)) {
        co_return;
    }
    // deleteFrom stays unset, so the page removes no message before the request. The prompt is
    // worked out from the refreshed message together with the current mode.
    QCoro::Task<void> running = runTurn({.input = QString(),
                                         .promptName = promptNameForMessage(message, m_mode),
                                         .failureTitle = tr("Refresh failed")});
    co_await std::move(running);
}

QCoro::Task<void> ChatSessionPage::renameSession()
{
    QPointer<ChatSessionPage> self(this);
    const std::shared_ptr<AppServices> services = m_services;
    // Read afresh, so the dialog opens with the stored name and not with the page's copy; for a
    // session that is gone no dialog opens.
    const std::optional<ChatSession> row = services->database->getSession(m_sessionId);
    if (!row) {
        co_return;
    }
    QCoro::Task<std::optional<QString>> asking = askSessionName(this, row->title.value_or(QString()));
    const std::optional<QString> title = co_await std::move(asking);
    if (!self || !title) {
        co_return;
    }
    services->database->renameSession(m_sessionId, *title);
    // A blank name becomes no title, and retranslate then shows the session's number again.
    const QString stored = title->trimmed();
    m_title = stored.isEmpty() ? std::nullopt : std::optional<QString>(stored);
    retranslate();
}

QCoro::Task<void> ChatSessionPage::exitSession()
{
    QPointer<ChatSessionPage> self(this);
    const std::shared_ptr<AppServices> services = m_services;
    // Closing takes a copy of the session: with the whole reply in it.
    if (m_speech) {
        m_speech->leave();
    }
    if (services) {
        QCoro::Task<void> closing = services->sessionService->closeSession(m_sessionId);
        co_await std::move(closing);
    }
    if (!self) {
        co_return;
    }
    PageNavigator *navigator = PageNavigator::of(this);
    // Closing the session takes a wait, during which the page may have been popped or covered by
    // another; popping without this check could remove the wrong page.
    if (navigator && navigator->top() == this) {
        navigator->pop();
    }
}

// --- Control and evidence state ------------------------------------------------

QCoro::Task<void> ChatSessionPage::persistVisibleControl()
{
    // Saves just the three values the page holds for the controls, where persistControlState hands
    // over a complete state.
    QCoro::Task<void> storing = m_services->sessionService->storeVisibleControl(
        m_sessionId, {.mode = m_mode, .step = m_step, .helpBias = m_helpBias});
    QCoro::Task<void> shown = showingSaveFailure(std::move(storing));
    co_await std::move(shown);
}

QCoro::Task<void> ChatSessionPage::persistControlState(TutorControlState state)
{
    QCoro::Task<void> storing = m_services->sessionService->storeControlState(m_sessionId, std::move(state));
    QCoro::Task<void> shown = showingSaveFailure(std::move(storing));
    co_await std::move(shown);
}

// Awaits a save and turns its failure into a dialog, so the callers carry on either way. The error
// text is kept until after the handler, where a dialog can be awaited; if the page has gone by
// then, nothing is shown.
QCoro::Task<void> ChatSessionPage::showingSaveFailure(QCoro::Task<void> storing)
{
    QPointer<ChatSessionPage> self(this);
    std::optional<QString> failure;
    try {
        co_await std::move(storing);
    } catch (const std::exception &error) {
        failure = pageErrorText(error);
    }
    if (failure && self) {
        // The same title in both languages.
        QCoro::Task<void> shown = showErrorDialog(*failure, QStringLiteral("Failed to save tutor state"));
        co_await std::move(shown);
    }
}

// Brings the stored control state onto the page: after loading, after messages were deleted and
// after a reply.
QCoro::Task<void> ChatSessionPage::applyPersistedSessionControl()
{
    QPointer<ChatSessionPage> self(this);
    const TutorControlState control = m_services->sessionService->resumeSessionControl(m_sessionId, m_mode);
    // The controls are redrawn only if one of the four values differs; the passed event below is
    // looked at in either case.
    if (control.mode() != m_mode || control.step() != m_step || control.helpBias() != m_helpBias ||
        control.recommendedAction() != m_recommendedAction) {
        m_mode = control.mode();
        m_step = control.step();
        m_helpBias = control.helpBias();
        m_recommendedAction = control.recommendedAction();
        updateControls();
    }
    if (const std::optional<TutorJustPassedKpEvent> passed = control.justPassedKpEvent()) {
        QCoro::Task<void> shown = showPassedDialog(*passed);
        co_await std::move(shown);
        if (!self) {
            co_return;
        }
        // Cleared from the store after the dialog, or the same congratulation would return each
        // time the state is read. If the page goes while the dialog is open, the event stays
        // stored and shows again next time.
        QCoro::Task<void> storing = persistControlState(
            control.copyWith({.justPassedKpEvent = std::optional<TutorJustPassedKpEvent>()}));
        co_await std::move(storing);
    }
}

// --- The course removed under the page -----------------------------------------

void ChatSessionPage::watchForCourseRemoval()
{
    // A teacher's view follows copies that are rewritten, not the student's course.
    if (m_readOnly || m_missing || m_sessionRow) {
        return;
    }
    // A removal is heard in two ways, by the service's signal and by the watch on the session's
    // row further down. The guard above on m_sessionRow keeps a second call from connecting both
    // again.
    if (const std::shared_ptr<StudentCourseRemovals> removals = m_services->courseRemovals) {
        // Told inside the sync's removal, before any queued work: a reply
        // arriving next finds its call already stopped.
        connect(removals.get(), &StudentCourseRemovals::removed, this, [this](const StudentCourseRemoval &removal) {
            // The version has to match and the session's row has to be gone; a removal that left
            // this session in place does not close the page.
            if (removal.courseVersionId == m_courseVersion.id && !database().getSession(m_sessionId)) {
                handleCourseRemoved();
            }
        });
    }
    auto &sessions = database().chatSessions();
    // Also notices a row that disappears without the signal above, or where there is no removals
    // service.
    m_sessionRow = sessions.watchFirst(sessions.col.id == m_sessionId);
    m_sessionRow->listen(
        this,
        [this](const std::optional<ChatSession> &row) {
            if (!row) {
                handleCourseRemoved();
            }
        },
        [](const std::exception_ptr &error) {
            logSilencedPageFailure(QStringLiteral("Watching the session"), error);
        });
}

void ChatSessionPage::handleCourseRemoved()
{
    // The signal, the row's watch and a turn refused by the service can all report the same
    // removal; only the first of them acts.
    if (m_courseRemoved) {
        return;
    }
    m_courseRemoved = true;
    // The conversation stays on the screen behind the notice.
    m_messages.reset();
    // m_courseRemoved is already set, so the updateControls in here locks the input area for good
    // as it ends the turn.
    cancelRequest();
    updateRowActions();
    // Queued because this may run inside the removal signal, a database callback or a turn's
    // handler; the notice waits until those have returned.
    QMetaObject::invokeMethod(
        this, [this] { startTask(leaveRemovedCourse(), QStringLiteral("Leaving a removed course")); },
        Qt::QueuedConnection);
}

QCoro::Task<void> ChatSessionPage::leaveRemovedCourse()
{
    const std::optional<User> user = currentUser();
    std::optional<StudentCourseRemoval> removal;
    // The record stays none when nobody is signed in or no removals service is there, and the page
    // is left all the same.
    if (user && m_services->courseRemovals) {
        removal = m_services->courseRemovals->find(user->id, m_courseVersion.id);
    }
    QCoro::Task<void> shown = leaveForRemovedCourse(this, removal);
    co_await std::move(shown);
}

// --- Dialogs -------------------------------------------------------------------

QCoro::Task<void> ChatSessionPage::showPassedDialog(TutorJustPassedKpEvent event)
{
    // The three counts fill the placeholders in order: easy, medium, hard. A translation has to
    // keep all of them.
    const QString text = tr("Congratulations. You passed this knowledge point.\n\n"
                            "Easy correct: %1\nMedium correct: %2\nHard correct: %3")
                             .arg(event.easyPassedCount())
                             .arg(event.mediumPassedCount())
                             .arg(event.hardPassedCount());
    QCoro::Task<void> shown = corvida::showErrorDialog(
        this, {.name = "knowledge_point_passed_dialog"_dialog,
               .title = tr("Knowledge point passed"),
               .message = text,
               .dismissOnBarrier = false});
    co_await std::move(shown);
}

// Takes its strings by value, since the coroutine goes on after the caller's statement has ended.
QCoro::Task<void> ChatSessionPage::showErrorDialog(QString message, QString title)
{
    // The namespace is needed: inside the class the bare name finds this member and not the free
    // function it passes the texts to.
    QCoro::Task<void> shown =
        corvida::showErrorDialog(this, {.name = "chat_error_dialog"_dialog, .title = title, .message = message, .withMessageLine = true});
    co_await std::move(shown);
}

} // namespace corvida
