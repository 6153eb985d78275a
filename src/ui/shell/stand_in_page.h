#pragma once

// A page not built yet: its app bar with the page's title and the Close
// button, and an empty body.

#include <QWidget>

namespace corvida {

class StandInPage : public QWidget {
    Q_OBJECT

public:
    explicit StandInPage(const QString &title, QWidget *parent = nullptr);
};

} // namespace corvida
