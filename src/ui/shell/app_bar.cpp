#include "ui/shell/app_bar.h"

#include "common/async.h"
#include "l10n/app_localizations.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

namespace corvida {

CloseButton::CloseButton(QWidget *context, AppContext *app, QWidget *parent)
    : QToolButton(parent)
    , m_context(context)
    , m_app(app)
{
    setObjectName(QStringLiteral("app_bar_close_button"));
    setIcon(appIcon(AppIcon::Close, themeColors().onSurface));
    setIconSize(QSize(24, 24));
    setAutoRaise(true);
    retranslate();
    connect(this, &QToolButton::clicked, this, [this] {
        runDetached(AppQuitFlow::quit(actingFor(), m_app), QStringLiteral("Quitting"));
    });
}

QWidget *CloseButton::actingFor()
{
    return m_context ? m_context.data() : this;
}

void CloseButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QToolButton::changeEvent(event);
}

void CloseButton::retranslate()
{
    const QString text = AppLocalizations::of(actingFor()) ? tr("Close") : QStringLiteral("Close");
    setToolTip(text);
    setAccessibleName(text);
}

QList<QWidget *> buildAppBarActionsWithClose(QWidget *context, AppContext *app, const QList<QWidget *> &actions)
{
    QList<QWidget *> result = actions;
    result.append(new CloseButton(context, app));
    return result;
}

AppBar::AppBar(QWidget *parent)
    : QWidget(parent)
    , m_back(new QToolButton(this))
    , m_title(new QLabel(this))
    , m_actions(new QHBoxLayout())
{
    setObjectName(QStringLiteral("app_bar"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    setMinimumHeight(56);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 8, 8);
    m_back->setObjectName(QStringLiteral("app_bar_back_button"));
    m_back->setIcon(appIcon(AppIcon::ArrowBack, themeColors().onSurface));
    m_back->setIconSize(QSize(24, 24));
    m_back->setAutoRaise(true);
    m_back->hide();
    connect(m_back, &QToolButton::clicked, this, [this] {
        if (PageNavigator *navigator = PageNavigator::of(this)) {
            navigator->requestBack();
        }
    });
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    m_title->setFont(titleFont);
    layout->addWidget(m_back);
    layout->addWidget(m_title, 1);
    layout->addLayout(m_actions);
    retranslate();
}

void AppBar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void AppBar::retranslate()
{
    m_back->setToolTip(tr("Back"));
    m_back->setAccessibleName(m_back->toolTip());
}

void AppBar::setTitle(const QString &title)
{
    m_title->setText(title);
}

QString AppBar::title() const
{
    return m_title->text();
}

void AppBar::setActions(const QList<QWidget *> &actions)
{
    while (QLayoutItem *item = m_actions->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (QWidget *action : actions) {
        action->setParent(this);
        m_actions->addWidget(action);
    }
}

void AppBar::setBackButtonVisible(bool visible)
{
    m_backWanted = visible;
    updateBackButton();
}

void AppBar::showEvent(QShowEvent *event)
{
    // A page is on its navigator's stack by the time it is shown.
    updateBackButton();
    QWidget::showEvent(event);
}

void AppBar::updateBackButton()
{
    m_back->setVisible(m_backWanted || PageNavigator::isAboveHome(this));
}

} // namespace corvida
