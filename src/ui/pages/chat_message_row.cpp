/*
 * Draws one message as title, body and buttons, and carries out replay and copying for it. State
 * comes in from two sides: the list calls setMessage and setActions, and the player's signal calls
 * showReplay. Both store it in members, from which showTitle, showBody and showActions redraw
 * their own part and can be run again at any time. A click on the audio button goes out to the
 * player, and the button changes when the player's new state comes back.
 */
#include "ui/pages/chat_message_row.h"

#include "common/async.h"
#include "services/speech/tts_service.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/markdown_math_view.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvida {

namespace {

bool isTutorReply(const ChatMessage &message)
{
    return message.role == u"assistant";
}

QFont bodyFont(const QWidget *widget)
{
    QFont font = widget->font();
    // pointSizeF is -1 for a font sized in pixels; 14 stands in then, which gives a body of 16
    // points.
    const qreal size = font.pointSizeF() > 0 ? font.pointSizeF() : 14;
    font.setPointSizeF(size + 2);
    return font;
}

QToolButton *actionButton(const QString &objectName, const QIcon &icon)
{
    auto *button = new QToolButton();
    button->setObjectName(objectName);
    button->setIcon(icon);
    button->setAutoRaise(true);
    button->setIconSize(QSize(16, 16));
    return button;
}

} // namespace

ChatMessageRow::ChatMessageRow(const ChatMessage &message, QWidget *parent)
    : QWidget(parent)
    , m_message(message)
    , m_layout(new QVBoxLayout(this))
    , m_titleRow(new QHBoxLayout())
    , m_title(new QLabel())
    , m_replayProgress(new QProgressBar())
    , m_actionBar(new QWidget())
{
    setObjectName(QStringLiteral("chat_message_row"));
    m_layout->setContentsMargins(12, 8, 12, 8);
    m_layout->setSpacing(4);
    m_title->setObjectName(QStringLiteral("chat_message_title"));
    m_title->setTextFormat(Qt::PlainText);
    m_titleRow->addWidget(m_title, 1);
    m_layout->addLayout(m_titleRow);
    const QString bodyName = QStringLiteral("msg_%1").arg(message.id);
    // One of the two body widgets is built and the other pointer stays null, which is how showBody
    // tells them apart. The choice is not made again, so a message whose role changes needs a new
    // row.
    if (isTutorReply(message)) {
        m_markdown = new MathMarkdownView();
        m_markdown->setObjectName(bodyName);
        m_markdown->setFont(bodyFont(this));
        m_layout->addWidget(m_markdown);
    } else {
        m_plain = new QLabel();
        m_plain->setObjectName(QStringLiteral("chat_message_text"));
        m_plain->setTextFormat(Qt::PlainText);
        m_plain->setWordWrap(true);
        m_plain->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_plain->setFont(bodyFont(this));
        m_layout->addWidget(m_plain);
    }
    m_replayProgress->setObjectName(QStringLiteral("chat_message_replay_progress"));
    m_replayProgress->setTextVisible(false);
    m_replayProgress->setFixedHeight(3);
    // Counted in thousandths of the clip, the scale showReplay works in.
    m_replayProgress->setRange(0, 1000);
    m_replayProgress->hide();
    m_layout->addWidget(m_replayProgress);

    m_actionBar->setObjectName(QStringLiteral("chat_message_actions"));
    auto *bar = new QHBoxLayout(m_actionBar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(2);
    const QColor ink = themeColors().onSurfaceVariant;
    m_audio = actionButton(QStringLiteral("chat_message_audio_button"), appIcon(AppIcon::PlayArrow, ink));
    m_stopAudio = actionButton(QStringLiteral("chat_message_stop_audio_button"), appIcon(AppIcon::Stop, ink));
    m_copy = actionButton(QStringLiteral("chat_message_copy_button"), appIcon(AppIcon::ContentCopy, ink));
    m_edit = actionButton(QStringLiteral("chat_message_edit_button"), appIcon(AppIcon::Edit, ink));
    m_refresh = actionButton(QStringLiteral("chat_message_refresh_button"), appIcon(AppIcon::Refresh, ink));
    for (QToolButton *button : {m_audio, m_stopAudio, m_copy, m_edit, m_refresh}) {
        bar->addWidget(button);
    }
    connect(m_audio, &QToolButton::clicked, this, &ChatMessageRow::toggleAudio);
    // The player is looked up at the click, so the button follows a later setReplayService and
    // does nothing without a player.
    connect(m_stopAudio, &QToolButton::clicked, this, [this] {
        if (m_replayService) {
            m_replayService->stopReplay();
        }
    });
    connect(m_copy, &QToolButton::clicked, this, &ChatMessageRow::copyMessage);
    // Sends the message as it stands at the click, not as it was when the row was built.
    connect(m_edit, &QToolButton::clicked, this, [this] { emit editRequested(m_message); });
    connect(m_refresh, &QToolButton::clicked, this, [this] { emit refreshRequested(m_message); });
    // m_narrow is still false, so the bar starts beside the title until a resize says otherwise.
    // The buttons have to exist by now, because showActions sets all of them.
    placeActions();
    showTitle();
    showBody();
    showActions();
}

void ChatMessageRow::setMessage(const ChatMessage &message)
{
    if (message == m_message) {
        return;
    }
    // While a reply streams in only its content differs, and the title label is left alone.
    const bool titleChanged = message.role != m_message.role || message.action != m_message.action ||
                              message.createdAt != m_message.createdAt;
    m_message = message;
    if (titleChanged) {
        showTitle();
    }
    // The buttons are not redrawn here; the list follows up with setActions once it has gone
    // through all messages.
    showBody();
}

void ChatMessageRow::setReplayService(std::shared_ptr<TtsService> service)
{
    if (service == m_replayService) {
        return;
    }
    if (m_replayService) {
        // Drops every connection from the old player to this row, or its playback would go on
        // changing the row's buttons.
        disconnect(m_replayService.get(), nullptr, this, nullptr);
    }
    m_replayService = std::move(service);
    if (m_replayService) {
        connect(m_replayService.get(), &TtsService::playbackStateChanged, this, &ChatMessageRow::showReplay);
        // The signal reports later changes only; a clip that is already playing or paused is
        // picked up here.
        showReplay(m_replayService->replayState());
    }
}

void ChatMessageRow::setActions(const MessageActions &actions, const std::optional<QString> &audioPath, bool sending)
{
    m_actions = actions;
    m_audioPath = audioPath;
    m_sending = sending;
    showActions();
}

QString ChatMessageRow::roleLabel(const ChatMessage &message)
{
    if (message.role == u"user") {
        return tr("Student");
    }
    const QString action = message.action.value_or(QString());
    // A message with another action, or with none, reads "Tutor (reply)"; so does any role other
    // than "user" in that case.
    const QString shown = action == u"learn" ? tr("Learn") : action == u"review" ? tr("Review") : tr("reply");
    return tr("Tutor (%1)").arg(shown);
}

void ChatMessageRow::changeEvent(QEvent *event)
{
    // The body is the message's own text, so only the title and the tool tips are set again.
    if (event->type() == QEvent::LanguageChange) {
        showTitle();
        showActions();
    }
    QWidget::changeEvent(event);
}

void ChatMessageRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const bool narrow = event->size().width() < kWideWidth;
    // Only crossing the limit moves the bar: 519 px is narrow and 520 px is not, and resizing on
    // one side of it changes nothing.
    if (narrow != m_narrow) {
        m_narrow = narrow;
        placeActions();
    }
}

void ChatMessageRow::placeActions()
{
    // The bar may be in either layout, or in none on the first call; removing it from a layout
    // that does not hold it has no effect.
    m_titleRow->removeWidget(m_actionBar);
    m_layout->removeWidget(m_actionBar);
    if (m_narrow) {
        m_layout->addWidget(m_actionBar, 0, Qt::AlignRight);
    } else {
        m_titleRow->addWidget(m_actionBar, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
}

void ChatMessageRow::showTitle()
{
    m_title->setText(roleLabel(m_message) + QStringLiteral(" - ") +
                     m_message.createdAt.toLocalTime().toString(QStringLiteral("HH:mm:ss")));
}

void ChatMessageRow::showBody()
{
    if (m_markdown) {
        m_markdown->setText(m_message.content);
    } else {
        m_plain->setText(m_message.content);
    }
}

void ChatMessageRow::showActions()
{
    // The message has to offer audio, a player has to be set and the clip's path has to be known.
    // toggleAudio checks the last two again before it uses them.
    const bool audio = m_actions.audio && m_replayService && m_audioPath;
    m_audio->setVisible(audio);
    m_audio->setIcon(appIcon(m_replayPlaying ? AppIcon::Pause : AppIcon::PlayArrow, themeColors().onSurfaceVariant));
    m_audio->setToolTip(m_replayPlaying  ? tr("Pause audio")
                        : m_replayPaused ? tr("Resume audio")
                                         : tr("Play audio"));
    // Shown during this row's own replay only, as showReplay clears both flags while another
    // message's clip is playing.
    m_stopAudio->setVisible(audio && (m_replayPlaying || m_replayPaused));
    m_stopAudio->setToolTip(tr("Stop audio"));
    m_copy->setVisible(m_actions.copy);
    m_copy->setToolTip(pageText(this, PageText::Copy));
    m_edit->setVisible(m_actions.edit);
    m_edit->setEnabled(!m_sending);
    m_edit->setToolTip(tr("Edit"));
    m_refresh->setVisible(m_actions.refresh);
    m_refresh->setEnabled(!m_sending);
    m_refresh->setToolTip(tr("Refresh"));
    // Hidden along with its last button, so an empty bar takes no room in the layout. Stop is not
    // asked about, since it shows only when the audio button does.
    m_actionBar->setVisible(audio || m_actions.copy || m_actions.edit || m_actions.refresh);
}

// The player reports a single state to all rows. A row compares the id with its own and takes
// another message's replay as silence, which also resets its buttons when a different clip takes
// over.
void ChatMessageRow::showReplay(const TtsPlaybackState &state)
{
    const bool mine = state.messageId == m_message.id;
    const bool playing = mine && state.playing;
    const bool paused = mine && state.paused;
    // An unknown or zero duration hides the bar and keeps the division below from dividing by
    // zero.
    const bool progress = mine && state.duration && state.duration->count() > 0;
    if (progress) {
        // The position is counted in units a thousand times finer than the duration's. Position
        // 1500000 in a duration of 6000 gives 1500 / 6000 = 0.25 and a value of 250; the clamp
        // holds a position past the end at 1000.
        const double share = std::clamp(double(state.position.count()) / 1000.0 / double(state.duration->count()), 0.0, 1.0);
        m_replayProgress->setValue(int(share * 1000));
    }
    m_replayProgress->setVisible(progress);
    // Reports that differ only in position move the progress bar and leave the buttons as they
    // are.
    if (playing != m_replayPlaying || paused != m_replayPaused) {
        m_replayPlaying = playing;
        m_replayPaused = paused;
        showActions();
    }
}

void ChatMessageRow::toggleAudio()
{
    if (!m_replayService || !m_audioPath) {
        return;
    }
    // The flags are not changed here: the click only asks the player, and showReplay sets them
    // when the player reports its new state.
    if (m_replayPlaying) {
        m_replayService->pauseReplay();
    } else if (m_replayPaused) {
        m_replayService->resumeReplay();
    } else {
        // The service stops any other replay first; a clip that fails to
        // play is logged there and the row's button returns to play.
        runDetached(m_replayService->playSavedAudio(m_message.id, *m_audioPath), QStringLiteral("Replaying a message"));
    }
}

void ChatMessageRow::copyMessage()
{
    try {
        QGuiApplication::clipboard()->setText(m_message.content);
        SnackBar::show(this, pageText(this, PageText::CopiedToClipboard));
    } catch (...) {
        // Kept from ending the event loop; the row stays as it was.
        logSilencedPageFailure(QStringLiteral("Copying a message"), std::current_exception());
    }
}

} // namespace corvida
