#include "platform/local_time_zone.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

using namespace corvida;

namespace {

// Puts TZ back as it was, set or not, and has the C library read it again.
class TzRestorer {
public:
    TzRestorer()
    {
        if (qEnvironmentVariableIsSet("TZ")) {
            m_saved = qgetenv("TZ");
        }
    }
    ~TzRestorer()
    {
        if (m_saved) {
            qputenv("TZ", *m_saved);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<QByteArray> m_saved;
};

} // namespace

TEST(LocalTimeZone, PinsTheZoneFileOnlyWhenTzIsUnsetAndKeepsTheSameLocalTimes)
{
    const TzRestorer restore;
    for (const QByteArray &given : {QByteArray("Europe/Berlin"), QByteArray("")}) {
        qputenv("TZ", given);
        pinLocalTimeZone();
        EXPECT_EQ(qgetenv("TZ"), given);
        EXPECT_TRUE(qEnvironmentVariableIsSet("TZ"));
    }

    if (!QFileInfo::exists(QStringLiteral("/etc/localtime"))) {
        GTEST_SKIP() << "no /etc/localtime here";
    }
    qunsetenv("TZ");
    tzset();
    const QDateTime instant = QDateTime::fromSecsSinceEpoch(1767254400, Qt::UTC);
    const QDateTime before = instant.toLocalTime();
    const QByteArray zoneBefore = QTimeZone::systemTimeZoneId();
    pinLocalTimeZone();
    EXPECT_EQ(qgetenv("TZ"), QByteArray(":/etc/localtime"));
    tzset();
    EXPECT_EQ(instant.toLocalTime().toString(Qt::ISODate), before.toString(Qt::ISODate));
    EXPECT_EQ(QTimeZone::systemTimeZoneId(), zoneBefore);
}
