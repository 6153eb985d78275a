#include "server/outbox.h"

#include "common/atomic_file.h"
#include "common/hashing.h"

#include <QDateTime>
#include <QDir>

namespace corvida::server {

Outbox::Outbox(const QString &dataDir) : m_folder(QDir(dataDir).filePath(QStringLiteral("outbox"))) {}

QString Outbox::write(const QString &to, const QString &subject, const QString &text, qint64 now) const
{
    const QDateTime time = QDateTime::fromSecsSinceEpoch(now, Qt::UTC);
    const QString name = QStringLiteral("%1-%2.txt")
                             .arg(time.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")),
                                  QString::fromLatin1(secureRandomBytes(6).toHex()));
    const QString path = QDir(m_folder).filePath(name);
    const QString message = QStringLiteral("To: %1\nSubject: %2\nDate: %3\n\n%4")
                                .arg(to, subject, time.toString(Qt::ISODate), text);
    writeFileAtomically(path, message.toUtf8());
    return path;
}

} // namespace corvida::server
