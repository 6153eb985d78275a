#pragma once

// One tutoring session on the screen: its messages, the input and the
// turn controls. Opened above the page that chose the session; Exit closes
// the session and pops the page, the back arrow only pops it.
//
// The list follows the session's messages in the database, one row per
// message kept across updates, so whatever the tutoring engine writes (a
// reply streaming in) shows at once and touches only its own row. A turn
// writes the screen's control state first, runs through the engine, then
// adopts the control state the engine stored, rebuilds the evidence state
// from the tutor's replies and announces a passed knowledge point once.

#include "db/tables_accounts.h"
#include "db/tables_prompts_settings.h"
#include "db/tables_tutoring.h"
#include "llm/llm_call_types.h"
#include "llm/request_handle.h"
#include "models/tutor_contract_types.h"
#include "models/tutor_control_state.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QFrame;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppDatabase;
class AppContext;
class AppServices;
class ChatMessageList;
class ChatSessionSpeech;
class ErrorBookStrip;
class SessionFooterProgressBadge;
template <typename T>
class QueryStream;

class ChatSessionPage : public QWidget {
    Q_OBJECT

public:
    ChatSessionPage(AppContext &context, qint64 sessionId, CourseVersion courseVersion, CourseNode node,
                    bool readOnly, QWidget *parent = nullptr);
    ~ChatSessionPage() override;

    qint64 sessionId() const { return m_sessionId; }
    bool isReadOnly() const { return m_readOnly; }
    // True until the session has been read once (or the read failed).
    bool isLoading() const { return m_loading; }
    // A turn of this page is running.
    bool isSending() const { return m_activeTurn != 0; }
    // The session exists and the page is not a teacher's view.
    bool inputAllowed() const { return !m_loading && !m_missing && !m_readOnly && !m_courseRemoved; }
    // A sync took the session's course off the device while it was open.
    bool isCourseRemoved() const { return m_courseRemoved; }

    // Sends the draft as a turn; with `allowEmpty` an empty draft is an
    // opening turn without a student message.
    QCoro::Task<void> sendMessage(bool allowEmpty = false);
    QCoro::Task<void> startNewLearnTurn();
    QCoro::Task<void> startNewReviewTurn();
    QCoro::Task<void> startNewTurn(TutorMode mode);
    // Stop: cancels the running turn; the turn's own failure follows.
    void cancelRequest();
    // Closes the session, then leaves the page.
    QCoro::Task<void> exitSession();
    // Edit replaces the message and all after it; Refresh adds a new reply.
    QCoro::Task<void> editMessage(ChatMessage message);
    QCoro::Task<void> refreshAnswer(ChatMessage message);
    QCoro::Task<void> renameSession();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void initialise();
    void retranslate();
    AppDatabase &database() const;
    std::optional<AppSetting> settingsRow() const;
    std::optional<User> currentUser() const;
    bool sendOnEnter() const;

    QCoro::Task<void> loadSession();
    QCoro::Task<void> maybeAutoStart();
    void showLoaded();
    void showLoadFailure(const QString &text);
    QWidget *buildHistoryNotice();
    void buildInputArea();
    void updateBadge();
    void handleInputChanged();
    bool handleSendKey(const QKeyEvent *key);
    void updateControls();
    void refreshModelSelector();
    void chooseHelpBias(TutorHelpBias bias, bool selected);
    void startTask(QCoro::Task<void> task, const QString &what);
    void updateRowActions();

    // One turn: a send, an edit or a refresh.
    struct TurnPlan;
    QCoro::Task<void> runTurn(TurnPlan plan);

    // The control and evidence state steps.
    QString resolvePromptNameForSend() const;
    std::optional<QString> resolveModelOverride() const;
    QCoro::Task<void> persistVisibleControl();
    QCoro::Task<void> persistControlState(TutorControlState state);
    // Awaits a control-state write; a failure is shown, not thrown.
    QCoro::Task<void> showingSaveFailure(QCoro::Task<void> storing);
    QCoro::Task<void> applyPersistedSessionControl();
    QCoro::Task<void> showPassedDialog(TutorJustPassedKpEvent event);

    // The course is gone: the turn stops, the page stays as it was, says so
    // when it is on top, and returns home.
    void watchForCourseRemoval();
    void handleCourseRemoved();
    QCoro::Task<void> leaveRemovedCourse();
    QCoro::Task<void> showErrorDialog(QString message, QString title);

    qint64 m_sessionId;
    CourseVersion m_courseVersion;
    CourseNode m_node;
    bool m_readOnly;

    AppContext *m_context;
    std::shared_ptr<AppServices> m_services;
    bool m_initialised = false;
    bool m_loading = true;
    bool m_missing = false;
    std::optional<QString> m_title;
    std::optional<QString> m_loadError;
    bool m_autoStarted = false;
    int m_inputLines = 1;

    // The turn.
    TutorMode m_mode = TutorMode::learn;
    TutorTurnStep m_step = TutorTurnStep::newTurn;
    TutorHelpBias m_helpBias = TutorHelpBias::unchanged;
    std::optional<TutorFinishedAction> m_recommendedAction;
    std::optional<QString> m_modelOverride;
    // Each turn has its own token; 0 when none runs. The clean-up of a turn
    // touches the page only while its token is still the active one, so a
    // stopped turn ending late leaves the next turn alone.
    quint64 m_activeTurn = 0;
    quint64 m_lastTurn = 0;
    // The turn a quit or logout ended (see AppContext::finalSyncStarting):
    // the user asked to leave, so its end is no failure to show.
    quint64 m_turnEndedByLeave = 0;
    std::optional<RequestHandle<LlmCallResult>> m_runningRequest;

    AppBar *m_bar;
    QWidget *m_loadingView;
    QLabel *m_loadErrorLabel;
    QWidget *m_body;
    ChatMessageList *m_list;
    QVBoxLayout *m_inputArea;
    ErrorBookStrip *m_errorBook = nullptr;
    QProgressBar *m_sendingLine = nullptr;
    QLabel *m_inputLabel = nullptr;
    QPlainTextEdit *m_input = nullptr;
    QPushButton *m_send = nullptr;
    QWidget *m_controls = nullptr;
    SessionFooterProgressBadge *m_badge = nullptr;
    std::optional<qint64> m_badgeStudent;
    QLabel *m_modelLabel = nullptr;
    QComboBox *m_model = nullptr;
    QPushButton *m_learn = nullptr;
    QPushButton *m_review = nullptr;
    QPushButton *m_easier = nullptr;
    QPushButton *m_harder = nullptr;
    QPushButton *m_exit = nullptr;
    QToolButton *m_rename = nullptr;
    QFrame *m_historyNotice = nullptr;
    QLabel *m_historyNoticeText = nullptr;
    QPushButton *m_historyNoticeClose = nullptr;
    ChatSessionSpeech *m_speech = nullptr;

    std::unique_ptr<QueryStream<std::vector<ChatMessage>>> m_messages;
    std::unique_ptr<QueryStream<std::vector<ApiConfig>>> m_apiConfigs;
    std::unique_ptr<QueryStream<std::optional<ChatSession>>> m_sessionRow;
    bool m_courseRemoved = false;
};

} // namespace corvida
