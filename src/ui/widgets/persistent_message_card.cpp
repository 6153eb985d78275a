#include "ui/widgets/persistent_message_card.h"

#include "ui/shell/theme.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_texts.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QToolButton>

namespace corvida {

namespace {

constexpr QSize kLeadingIconSize(22, 22);

QToolButton *iconButton(const QString &objectName, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIconSize(QSize(20, 20));
    button->setAutoRaise(true);
    return button;
}

} // namespace

PersistentMessageCard::PersistentMessageCard(Look look, InfoColour infoColour, QWidget *parent)
    : QFrame(parent)
    , m_look(look)
    , m_infoColour(infoColour)
    , m_leadingIcon(look == Look::InfoIcon ? AppIcon::Info : AppIcon::ErrorOutline)
    , m_icon(new QLabel(this))
    , m_text(new QLabel(this))
{
    setObjectName(QStringLiteral("persistent_message_card"));
    setAutoFillBackground(true);
    setFrameShape(QFrame::NoFrame);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 4, 8);
    layout->setSpacing(8);

    m_icon->setObjectName(QStringLiteral("persistent_message_icon"));
    m_icon->setFixedSize(kLeadingIconSize);
    layout->addWidget(m_icon, 0, Qt::AlignTop);

    // Server messages and names end up here: never rich text.
    m_text->setObjectName(QStringLiteral("persistent_message_text"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(m_text, 1);

    if (look == Look::ErrorOutlineWithCopy) {
        m_copy = iconButton(QStringLiteral("persistent_message_copy"), this);
        layout->addWidget(m_copy, 0, Qt::AlignTop);
        connect(m_copy, &QToolButton::clicked, this, [this] {
            if (!m_message) {
                return;
            }
            QGuiApplication::clipboard()->setText(*m_message);
            SnackBar::show(this, pageText(this, PageText::CopiedToClipboard));
        });
    }
    m_clear = iconButton(QStringLiteral("persistent_message_clear"), this);
    layout->addWidget(m_clear, 0, Qt::AlignTop);
    connect(m_clear, &QToolButton::clicked, this, &PersistentMessageCard::clear);

    retranslate();
    refresh();
}

void PersistentMessageCard::setMessage(const QString &text, bool isError)
{
    m_message = text;
    m_isError = isError;
    refresh();
    emit messageChanged();
}

void PersistentMessageCard::clearError()
{
    if (m_message && m_isError) {
        clear();
    }
}

void PersistentMessageCard::clear()
{
    if (!m_message && !m_isError) {
        return;
    }
    m_message.reset();
    m_isError = false;
    refresh();
    emit messageChanged();
}

bool PersistentMessageCard::event(QEvent *event)
{
    // The language is the app widget's, known once the card is placed.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange ||
        event->type() == QEvent::Show) {
        retranslate();
    }
    return QFrame::event(event);
}

void PersistentMessageCard::refresh()
{
    m_text->setText(m_message.value_or(QString()));
    QPalette palette = this->palette();
    const ThemeColors &colors = themeColors();
    const QColor background = m_isError ? colors.errorContainer
                              : m_infoColour == InfoColour::PrimaryContainer ? colors.primaryContainer
                                                                              : colors.secondaryContainer;
    palette.setColor(QPalette::Window, background);
    const QColor ink = m_isError ? colors.onErrorContainer : colors.onPrimaryContainer;
    palette.setColor(QPalette::WindowText, ink);
    setPalette(palette);
    m_icon->setPixmap(appIcon(m_leadingIcon, ink).pixmap(kLeadingIconSize, devicePixelRatioF()));
    if (m_copy) {
        m_copy->setIcon(appIcon(AppIcon::ContentCopy, ink));
    }
    m_clear->setIcon(appIcon(AppIcon::Close, ink));
    setVisible(m_message.has_value());
}

void PersistentMessageCard::retranslate()
{
    m_clear->setToolTip(pageText(this, PageText::Clear));
    m_clear->setAccessibleName(m_clear->toolTip());
    if (m_copy) {
        m_copy->setToolTip(pageText(this, PageText::Copy));
        m_copy->setAccessibleName(m_copy->toolTip());
    }
}

} // namespace corvida
