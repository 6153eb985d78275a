#pragma once

// Keeps every Qt log line written while it lives ("<category>: <text>"),
// and passes nothing on.
//
//   test::LogCapture log;
//   ... code that logs ...
//   EXPECT_TRUE(log.contains("Quit request failed"));

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace corvida::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QStringList &lines() const;
    bool contains(const QString &text) const;

private:
    QtMessageHandler m_previous;
};

} // namespace corvida::test
