#pragma once

// Short notices of a page, through the snack-bar host of the app widget
// above the page. Nothing is shown for a page that is gone (no host above).

#include <QString>

class QWidget;

namespace corvida {

class SnackBar {
public:
    // The host's usual few seconds.
    static void show(const QWidget *page, const QString &text);
    // Stays for a day (86,400 s) or until its "Close" action.
    static void showPersistent(const QWidget *page, const QString &text);
    // Hides the message while it is still `text`; another page's later
    // message stays.
    static void dismiss(const QWidget *page, const QString &text);

    static constexpr int kPersistentMs = 86'400 * 1000;
};

} // namespace corvida
