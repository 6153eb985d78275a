#pragma once

// A plain page for tests of the shell and the page kit: an app bar with a
// title and the Close button over an empty body, named after its title.

#include <QWidget>

namespace corvida::test {

class StandInPage : public QWidget {
public:
    explicit StandInPage(const QString &title, QWidget *parent = nullptr);
};

} // namespace corvida::test
