#pragma once

// A plain page for tests of the shell and the page kit: an app bar with a
// title and the Close button over an empty body, named after its title.

#include <QWidget>

namespace corvida {
class AppContext;
} // namespace corvida

namespace corvida::test {

class StandInPage : public QWidget {
public:
    // Its Close button quits `app` (none: straight out, as on the start-up
    // screen).
    explicit StandInPage(const QString &title, AppContext *app = nullptr, QWidget *parent = nullptr);
};

} // namespace corvida::test
