#pragma once

#include <QString>

namespace corvida::server {

// Outgoing mail as message files in the data folder's "outbox", one file
// per message, for a mail relay (or a person) to pick up. Nothing is sent
// from here.
class Outbox {
public:
    explicit Outbox(const QString &dataDir);

    QString folder() const { return m_folder; }
    // Writes one message whole and returns its file's path; throws on failure.
    QString write(const QString &to, const QString &subject, const QString &text, qint64 now) const;

private:
    QString m_folder;
};

} // namespace corvida::server
