#include "support/log_capture.h"

namespace corvida::test {

namespace {

QStringList &captured()
{
    static QStringList lines;
    return lines;
}

void keep(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    captured().append(QString::fromUtf8(context.category ? context.category : "default") + QStringLiteral(": ") +
                      message);
}

} // namespace

LogCapture::LogCapture()
{
    captured().clear();
    m_previous = qInstallMessageHandler(&keep);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

const QStringList &LogCapture::lines() const
{
    return captured();
}

bool LogCapture::contains(const QString &text) const
{
    for (const QString &line : captured()) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

} // namespace corvida::test
