#pragma once

// Reading and driving the moderation pages (administrator, subject admin)
// in the page harness: their cards, the lists' texts, and clicks that end
// with the page's reload.

#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/moderation_page.h"
#include "ui/pages/moderation_widgets.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

namespace corvida::test {

// The titles of the cards a list shows, in order.
inline QStringList cardTitles(PageHarness &harness, const QString &list)
{
    QStringList titles;
    QWidget *view = harness.find(list);
    for (ModerationCard *card : view->findChildren<ModerationCard *>()) {
        if (card->isVisibleTo(view)) {
            titles.append(card->titleLabel()->text());
        }
    }
    return titles;
}

// The card's subtitle while it shows one, else "".
inline QString cardSubtitle(PageHarness &harness, const QString &card)
{
    ModerationCard *found = harness.find<ModerationCard>(card);
    return found && found->subtitleLabel()->isVisibleTo(found) ? found->subtitleLabel()->text() : QString();
}

// A button of a card; none when either is missing.
template <typename T = QAbstractButton>
T *cardButton(PageHarness &harness, const QString &card, const QString &name)
{
    ModerationCard *found = harness.find<ModerationCard>(card);
    return found ? found->findChild<T *>(name) : nullptr;
}

// The empty text of a list while it shows it, else "".
inline QString emptyText(PageHarness &harness, const QString &list)
{
    QWidget *view = harness.find(list);
    auto *label = view->findChild<QLabel *>(QStringLiteral("empty_text"));
    return label && label->isVisibleTo(view) ? label->text() : QString();
}

// Clicks the button and waits until the page has loaded again, which the
// server sees as one more GET of `listPath` (the load's first call).
inline void clickAndReload(PageHarness &harness, ModerationPage &page, QAbstractButton *button,
                           const std::string &listPath)
{
    ASSERT_NE(button, nullptr);
    const int loads = harness.server().requestCount("GET", listPath);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return harness.server().requestCount("GET", listPath) > loads && !page.loading(); }));
    PageHarness::settle();
}

} // namespace corvida::test
