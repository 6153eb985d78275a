#include "ui/pages/chat_speech_controls.h"

#include "services/speech/hold_to_talk_controller.h"
#include "services/speech/spoken_reply_controller.h"
#include "ui/pages/chat_icons.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>

namespace corvida {

// --- The controls-row group ----------------------------------------------------

ChatSpeechControls::ChatSpeechControls(SpokenReplyController &reply, QWidget *parent)
    : QWidget(parent)
    , m_reply(reply)
    , m_switch(new QCheckBox())
    , m_pause(new QToolButton())
    , m_stop(new QToolButton())
    , m_spinner(new QProgressBar())
    , m_preparing(new QLabel())
{
    setObjectName(QStringLiteral("chat_speech_controls"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // "TTS" in both languages.
    m_switch->setObjectName(QStringLiteral("chat_tts_switch"));
    m_switch->setText(QStringLiteral("TTS"));
    m_switch->setLayoutDirection(Qt::RightToLeft);
    connect(m_switch, &QCheckBox::toggled, this, [this](bool on) { m_reply.setEnabled(on); });
    row->addWidget(m_switch);
    m_pause->setObjectName(QStringLiteral("chat_tts_pause_button"));
    connect(m_pause, &QToolButton::clicked, this, [this] {
        if (m_reply.isPaused()) {
            m_reply.resume();
        } else {
            m_reply.pause();
        }
    });
    row->addWidget(m_pause);
    m_stop->setObjectName(QStringLiteral("chat_tts_stop_button"));
    m_stop->setIcon(appIcon(AppIcon::Stop, themeColors().onSurfaceVariant));
    connect(m_stop, &QToolButton::clicked, this, [this] { m_reply.stop(); });
    row->addWidget(m_stop);
    m_spinner->setObjectName(QStringLiteral("chat_tts_spinner"));
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(18, 4);
    row->addWidget(m_spinner);
    m_preparing->setObjectName(QStringLiteral("chat_tts_preparing"));
    row->addWidget(m_preparing);
    connect(&m_reply, &SpokenReplyController::changed, this, &ChatSpeechControls::refresh);
    refresh();
}

void ChatSpeechControls::setAvailable(bool available)
{
    m_available = available;
    if (!available && m_reply.isEnabled()) {
        // Speech that can no longer be used is switched off.
        m_switch->setChecked(false);
    }
    refresh();
}

void ChatSpeechControls::setSending(bool sending)
{
    m_sending = sending;
    refresh();
}

void ChatSpeechControls::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

void ChatSpeechControls::refresh()
{
    {
        const QSignalBlocker blocker(m_switch);
        m_switch->setChecked(m_reply.isEnabled());
    }
    m_switch->setEnabled(!m_sending && m_available);
    m_switch->setToolTip(m_available ? QString() : tr("TTS requires the OpenAI or SiliconFlow API."));
    const bool paused = m_reply.isPaused();
    m_pause->setEnabled(m_reply.canPause());
    m_pause->setIcon(appIcon(paused ? AppIcon::PlayArrow : AppIcon::Pause, themeColors().onSurfaceVariant));
    m_pause->setToolTip(paused ? tr("Resume audio") : tr("Pause audio"));
    m_stop->setEnabled(m_reply.canStop());
    m_stop->setToolTip(tr("Stop audio"));
    const bool preparing = m_reply.isEnabled() && m_reply.isPreparing();
    m_preparing->setText(tr("Preparing TTS..."));
    m_preparing->setVisible(preparing);
    m_spinner->setVisible(preparing);
}

// --- The microphone and its cancel circle ------------------------------------------

class ChatMicButton::CancelCircle : public QWidget {
public:
    static constexpr int kSize = 44;

    explicit CancelCircle(QWidget *host) : QWidget(host)
    {
        setObjectName(QStringLiteral("chat_stt_cancel_circle"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(kSize + 8, kSize + 8); // room for the shadow
        hide();
    }

    void setHovered(bool hovered)
    {
        if (hovered != m_hovered) {
            m_hovered = hovered;
            update();
        }
    }
    bool isHovered() const { return m_hovered; }
    // The circle itself, without the shadow's margin, in global coordinates.
    QRect circleOnScreen() const { return QRect(mapToGlobal(QPoint(4, 2)), QSize(kSize, kSize)); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle(4, 2, kSize, kSize);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 40));
        painter.drawEllipse(circle.translated(0, 3));
        painter.setBrush(m_hovered ? themeColors().errorContainer : themeColors().surface);
        painter.setPen(QPen(m_hovered ? themeColors().error : themeColors().outline, m_hovered ? 2 : 1));
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
        const QIcon close =
            appIcon(AppIcon::Close, m_hovered ? themeColors().onErrorContainer : themeColors().onSurfaceVariant);
        close.paint(&painter, QRect(circle.center().toPoint() - QPoint(12, 12), QSize(24, 24)));
    }

private:
    bool m_hovered = false;
};

ChatMicButton::ChatMicButton(HoldToTalkController &talk, QWidget *overlayHost, QWidget *parent)
    : QToolButton(parent), m_talk(talk), m_circle(new CancelCircle(overlayHost))
{
    setObjectName(QStringLiteral("chat_mic_button"));
    setIconSize(QSize(22, 22));
    setFixedSize(40, 40);
    connect(&m_talk, &HoldToTalkController::changed, this, &ChatMicButton::refresh);
    refresh();
}

ChatMicButton::~ChatMicButton()
{
    delete m_circle;
}

QWidget *ChatMicButton::cancelCircle() const
{
    return m_circle;
}

void ChatMicButton::setAvailable(bool available)
{
    m_available = available;
    refresh();
}

void ChatMicButton::setSending(bool sending)
{
    m_sending = sending;
    refresh();
}

bool ChatMicButton::overCircle(const QPointF &globalPosition) const
{
    return m_circle->isVisible() && m_circle->circleOnScreen().contains(globalPosition.toPoint());
}

void ChatMicButton::mousePressEvent(QMouseEvent *event)
{
    // An unavailable microphone keeps its tooltip but does not react.
    if (event->button() == Qt::LeftButton && m_available && !m_sending && !m_talk.isTranscribing()) {
        m_talk.press();
    }
    event->accept();
}

void ChatMicButton::mouseMoveEvent(QMouseEvent *event)
{
    if (m_talk.isPressActive() && m_available) {
        m_talk.setCancelHover(overCircle(event->globalPosition()));
    }
    event->accept();
}

void ChatMicButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_talk.isPressActive() && m_available) {
        m_talk.release(overCircle(event->globalPosition()));
    }
    event->accept();
}

bool ChatMicButton::event(QEvent *event)
{
    // The press can no longer end over the button: a cancel.
    if ((event->type() == QEvent::Hide || event->type() == QEvent::UngrabMouse) && m_talk.isPressActive()) {
        m_talk.cancelPress();
    }
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
        placeCircle();
    }
    return QToolButton::event(event);
}

void ChatMicButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
    QToolButton::changeEvent(event);
}

void ChatMicButton::placeCircle()
{
    QWidget *host = m_circle->parentWidget();
    if (!host) {
        return;
    }
    const QPoint topCentre = mapTo(host, QPoint(width() / 2, 0));
    // The circle's bottom centre 8 px above the button's top centre.
    m_circle->move(topCentre.x() - m_circle->width() / 2, topCentre.y() - 8 - CancelCircle::kSize - 2);
}

void ChatMicButton::refresh()
{
    const bool recording = m_talk.isRecording();
    const bool transcribing = m_talk.isTranscribing();
    if (!m_available) {
        setToolTip(tr("STT requires the OpenAI or SiliconFlow API."));
    } else if (transcribing) {
        setToolTip(tr("Transcribing..."));
    } else if (recording) {
        setToolTip(tr("Stop recording"));
    } else {
        setToolTip(tr("Record voice"));
    }
    const QColor fill = recording ? themeColors().errorContainer : themeColors().surfaceContainerHighest;
    const QColor ink = recording ? themeColors().onErrorContainer : themeColors().onSurfaceVariant;
    setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 20px; }")
                      .arg(fill.name()));
    setIcon(chatMicIcon(ink, transcribing));
    const bool circle = m_talk.showsCancelCircle();
    m_circle->setHovered(m_talk.isCancelHover());
    if (circle) {
        placeCircle();
        m_circle->raise();
    }
    m_circle->setVisible(circle);
}

} // namespace corvida
