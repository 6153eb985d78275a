#include "ui/widgets/page_snack_bar.h"

#include "ui/shell/snack_bar.h"
#include "ui/widgets/page_texts.h"

#include <QWidget>

namespace corvida {

namespace {

SnackBarHost *hostAbove(const QWidget *page)
{
    for (const QWidget *at = page; at; at = at->parentWidget()) {
        if (auto *host = at->findChild<SnackBarHost *>(QString(), Qt::FindDirectChildrenOnly)) {
            return host;
        }
    }
    return nullptr;
}

} // namespace

void SnackBar::show(const QWidget *page, const QString &text)
{
    if (SnackBarHost *host = hostAbove(page)) {
        host->showMessage(text);
    }
}

void SnackBar::showPersistent(const QWidget *page, const QString &text)
{
    if (SnackBarHost *host = hostAbove(page)) {
        host->showMessage(text, kPersistentMs, pageText(page, PageText::Close));
    }
}

void SnackBar::dismiss(const QWidget *page, const QString &text)
{
    SnackBarHost *host = hostAbove(page);
    if (host && !text.isEmpty() && host->currentMessage() == text) {
        host->hide();
    }
}

} // namespace corvida
