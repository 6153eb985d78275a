/*
 * Stacks an app bar without margins over a stretch, which takes the remaining height and so keeps
 * the bar at the top of the page.
 */
#include "support/stand_in_page.h"

#include "ui/shell/app_bar.h"

#include <QVBoxLayout>

namespace corvida::test {

StandInPage::StandInPage(const QString &title, AppContext *app, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(title);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new AppBar(this);
    bar->setTitle(title);
    bar->setActions(buildAppBarActionsWithClose(this, app));
    layout->addWidget(bar);
    layout->addStretch(1);
}

} // namespace corvida::test
