#pragma once

// A page not built yet: its app bar with the page's title and the Close
// button, and an empty body.

#include <QWidget>

namespace corvida {

class AppContext;

class StandInPage : public QWidget {
    Q_OBJECT

public:
    // Its Close button quits `app` (none: straight out, as on the start-up
    // screen).
    explicit StandInPage(const QString &title, AppContext *app = nullptr, QWidget *parent = nullptr);
};

} // namespace corvida
