#pragma once

#include <QByteArray>
#include <QString>

namespace corvida {

// Lower-case hex SHA-256 of raw bytes.
QString sha256Hex(const QByteArray &bytes);
// Lower-case hex SHA-256 of a text's UTF-8 bytes.
QString sha256Hex(const QString &text);
// Raw 32-byte SHA-256 digest.
QByteArray sha256(const QByteArray &bytes);

// SHA-256 of bytes that arrive piece by piece (files, streamed bodies).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    // A copy goes on from the same point: a state to restart from.
    Sha256Stream(const Sha256Stream &other);
    Sha256Stream &operator=(const Sha256Stream &) = delete;

    void add(const char *data, qsizetype length);
    // Lower-case hex of everything added; the stream is spent afterwards.
    QString finishHex();

private:
    struct Context;
    Context *m_context;
};

// Cryptographically secure random bytes; throws when the generator fails.
QByteArray secureRandomBytes(int count);

} // namespace corvida
