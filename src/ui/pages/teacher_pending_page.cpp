/*
 * Builds the screen for a teacher without an approved account: an app bar with logout above a
 * centred card holding a greeting and an explanation. The constructor picks the rejected or
 * pending wording once, from the role, and nothing here changes it later. Only the greeting is
 * live: the first showEvent() takes the sign-in controller from the context and connects its
 * change signal to refresh(), which copies the current user's name into the label.
 */
#include "ui/pages/teacher_pending_page.h"

#include "common/async.h"
#include "state/auth_controller.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

constexpr int kCardWidth = 520;

} // namespace

TeacherPendingPage::TeacherPendingPage(AppContext &context, const QString &role, const QString &username,
                                       QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_rejected(role == QLatin1String("teacher_rejected"))
    , m_username(username)
    , m_bar(new AppBar(this))
    , m_logout(new QToolButton(this))
    , m_greeting(new QLabel(this))
    , m_explanation(new QLabel(this))
{
    setObjectName(QStringLiteral("TeacherPendingPage"));
    m_logout->setObjectName(QStringLiteral("logout_button"));
    m_logout->setIcon(appIcon(AppIcon::Logout, themeColors().onSurface));
    m_logout->setIconSize(QSize(24, 24));
    m_logout->setAutoRaise(true);
    m_logout->setToolTip(QStringLiteral("Logout"));
    m_logout->setAccessibleName(QStringLiteral("Logout"));
    connect(m_logout, &QToolButton::clicked, this,
            [this] { runDetached(AppQuitFlow::logout(this, m_context), QStringLiteral("Logout")); });
    m_bar->setTitle(m_rejected ? QStringLiteral("Teacher Registration Rejected")
                               : QStringLiteral("Teacher Registration Pending"));
    m_bar->setActions(buildAppBarActionsWithClose(this, m_context, {m_logout}));

    m_greeting->setObjectName(QStringLiteral("pending_greeting"));
    // Plain text, so a username that looks like markup is shown letter by letter instead of being
    // rendered.
    m_greeting->setTextFormat(Qt::PlainText);
    QFont large = m_greeting->font();
    large.setPointSizeF(large.pointSizeF() * 1.6);
    m_greeting->setFont(large);
    m_explanation->setObjectName(QStringLiteral("pending_explanation"));
    m_explanation->setTextFormat(Qt::PlainText);
    m_explanation->setWordWrap(true);
    m_explanation->setText(
        m_rejected ? QStringLiteral("Your teacher account is currently rejected. Ask the admin or a matching subject "
                                    "admin to review it again after updating the subject labels.")
                   : QStringLiteral("Your teacher account is waiting for approval. Admin or a matching subject admin "
                                    "can approve it."));

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("pending_card"));
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::Base);
    card->setMaximumWidth(kCardWidth);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(24, 24, 24, 24);
    cardColumn->setSpacing(12);
    cardColumn->addWidget(m_greeting);
    cardColumn->addWidget(m_explanation);

    // The 1 : 100 : 1 stretches give the card nearly all the width until it reaches kCardWidth;
    // the rest is split evenly and keeps it centred.
    auto *row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(card, 100);
    row->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_bar);
    // One share of the spare height goes above the card and two below: of 300 spare pixels about
    // 100 are above it.
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(2);
    // No controller is held yet, so this greets with the constructor's username.
    refresh();
}

void TeacherPendingPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events repeat whenever the page is shown again; without the flag each would add another
    // connection to refresh().
    if (m_attached) {
        return;
    }
    m_attached = true;
    if (m_context->auth) {
        m_auth = m_context->auth;
        connect(m_auth, &AuthController::changed, this, &TeacherPendingPage::refresh);
        refresh();
    }
}

void TeacherPendingPage::refresh()
{
    // m_auth is null before the first show and again if the controller is destroyed. Then, and
    // while nobody is signed in, the last known name stays.
    if (m_auth && m_auth->currentUser()) {
        m_username = m_auth->currentUser()->username;
    }
    m_greeting->setText(QStringLiteral("Hello, ") + m_username);
}

} // namespace corvida
