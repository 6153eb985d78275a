#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace corvida {

// Reads an HTTP/1.1 answer as its bytes arrive, in pieces of any size: the
// status line and the headers (informational 1xx answers before them are
// passed over), then the body by its framing (chunked, a Content-Length, or
// everything up to the close), its transfer framing taken off.
//
// Lines may end in CRLF or LF. A head over kMaxHeadBytes, a malformed status
// line, chunk size or chunk end, and a body cut short by the close are
// failures: feed and finish then return false and error() says why.
class Http1ResponseReader {
public:
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;

    // Takes the next received bytes and appends the body bytes among them
    // to `body`. False once the answer is malformed.
    bool feed(QByteArrayView bytes, QByteArray &body);
    // The connection has closed: true when that ends the answer well (a
    // body read up to the close, or an answer already complete).
    bool finish();

    bool hasHead() const { return m_state != State::Head; }
    bool isComplete() const { return m_state == State::Done; }
    const QString &error() const { return m_error; }

    // In a body of declared length: how many of its bytes are still to
    // come. They carry no framing, so a caller may read them straight into
    // its own buffer and count them with tookPlainBody(). 0 otherwise.
    qint64 plainBodyLeft() const { return m_state == State::Length ? m_left : 0; }
    // Counts `length` (at most plainBodyLeft()) body bytes read by the caller.
    void tookPlainBody(qint64 length);

    int status() const { return m_status; }
    // The answer has ended by its framing, nothing followed it and neither
    // side asked to close: the connection may carry another request.
    bool leavesConnectionOpen() const { return m_state == State::Done && m_keepAlive; }
    // The header's value, several values of one name joined by ", "; none
    // when the answer does not carry it. Names compare case-insensitively.
    std::optional<QByteArray> header(QByteArrayView name) const;
    // The final answer's headers as received, in their order.
    const std::vector<std::pair<QByteArray, QByteArray>> &headers() const { return m_headers; }

private:
    enum class State { Head, ChunkSize, ChunkData, ChunkEnd, Trailers, Length, UntilClose, Done, Failed };

    bool fail(const QString &error);
    // Cuts one line (without its end) from the front of `bytes` into `line`,
    // keeping an unended start in m_line. False when no whole line is there.
    bool takeLine(QByteArrayView &bytes, QByteArray &line);
    bool headLine(const QByteArray &line);
    bool startBody();

    State m_state = State::Head;
    QString m_error;
    QByteArray m_line; // the start of a line not yet ended
    qsizetype m_headBytes = 0;
    bool m_statusSeen = false;
    int m_status = 0;
    std::vector<std::pair<QByteArray, QByteArray>> m_headers;
    qint64 m_left = 0; // bytes of the current chunk or of the body still to come
    bool m_keepAlive = false;
};

} // namespace corvida
