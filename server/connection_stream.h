#pragma once

// A connection of the HTTP server, plain or over TLS. The library reads a
// request body 4 KiB per call, and its own socket stream answers each call
// with a poll and a recv of its own; a large upload then spends most of the
// server's time in those system calls and in the acknowledgements each small
// read sends back. This stream fills a larger buffer per recv and serves the
// library's small reads from memory. It lives as long as the connection, so
// bytes of a next request read ahead with a body are kept for it.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvida::server {

// What one request may cost its connection before it is cut off.
struct RequestLimits {
    // The request line and headers together, and the time from their first
    // byte to their end.
    std::size_t maxHeaderBytes = 64 * 1024;
    std::chrono::milliseconds headerTimeout{10000};
    // A body slower than this (after the first `bodyGrace`) is cut off: one
    // read on a worker always, one held in the connection park only once the
    // park's memory runs short (see ConnectionPark).
    std::size_t minBodyBytesPerSecond = 4096;
    std::chrono::milliseconds bodyGrace{5000};
    // A body held in the connection park that stops growing for this long is
    // cut off, whatever its rate so far, so that a body held open frees its
    // room in seconds.
    std::chrono::milliseconds bodySilence{10000};
    // A refused request's unread rest is read and dropped, so that the
    // answer reaches a client still sending (most clients read an answer
    // only once their body is out, and a close with bytes unread resets the
    // connection, the answer with it): while bytes keep coming, with no
    // pause over `linger`, for at most `lingerMost` and `lingerBytes`.
    std::chrono::milliseconds linger{1000};
    std::chrono::milliseconds lingerMost{30000};
    std::size_t lingerBytes = std::size_t(8) * 1024 * 1024;
};

// Why the connection cut the request under way off. A body may also find no
// room: the bodies held while they arrive have a memory budget together. A
// chunked body held while it arrives may prove malformed, or its framing may
// outgrow the room its data limit leaves.
// The server stopping cuts what is still under way once its grace is over
// (ServerStopping).
enum class RequestCut {
    None,
    HeaderTooLarge,
    HeaderTooSlow,
    BodyTooSlow,
    NoRoomForBody,
    BodyMalformed,
    BodyTooLarge,
    ServerStopping
};

// The server's stop as its connections see it. Once it is asked, answers
// close their connections. Once it cuts (its grace over), every connection's
// reads and writes fail at once, those waiting in a read or a write
// included: the stopping server's last word to the requests its grace did
// not see through. A read then cuts the request off (ServerStopping), a
// write fails, whatever the socket holds; it stays cut.
class StopCut {
public:
    StopCut();
    ~StopCut();
    StopCut(const StopCut &) = delete;
    StopCut &operator=(const StopCut &) = delete;

    void beginStopping() { m_stopping.store(true, std::memory_order_release); }
    bool stopping() const { return m_stopping.load(std::memory_order_acquire); }
    void cut();
    bool isCut() const { return m_cut.load(std::memory_order_acquire); }
    // Readable once cut: a wait on a socket also waits on it.
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_cut{false};
};

// Finds where a chunked body ends as its bytes arrive. The grammar is the
// strict one, and every body it takes whole the library reads the same way
// to the same end: a body the library would read on past that end (a size
// written "0x10", "+10" or " 10", a size line ending in a bare LF) would
// hold a worker while it waits for bytes, so it counts as malformed here
// and is refused before a worker reads it. Trailers, which the library
// refuses, are malformed too.
class ChunkedBodyEnd {
public:
    enum class Found { More, End, Malformed };
    // Reads on from where the last call stopped.
    Found feed(const char *data, std::size_t length);

private:
    enum class State { SizeStart, Size, Extension, SizeLf, Data, DataCr, DataLf, FinalCr, FinalLf, End, Malformed };
    State m_state = State::SizeStart;
    std::uint64_t m_left = 0;
};

class ConnectionStream : public httplib::Stream {
public:
    static constexpr std::size_t kReadAheadBytes = 256 * 1024;

    // `tls`, when given, is the connection's TLS session over the socket,
    // which is then non-blocking; the stream does not own it.
    ConnectionStream(socket_t socket, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout, RequestLimits limits = {}, SSL *tls = nullptr);

    // A new request starts: its headers are counted and timed from here.
    void beginRequest();
    RequestCut cut() const { return m_cut; }
    // Cuts the request under way off once its buffered bytes are read: the
    // next read then fails, and the answer says why.
    void cutOffAfterBuffered(RequestCut cut) { m_pendingCut = cut; }
    // The client has closed its side: once the buffered bytes are read,
    // reads tell so at once.
    void markPeerClosed() { m_peerClosed = true; }
    // Reads and writes fail at once once `cut` is (it outlives the stream).
    void followStopCut(const StopCut *cut) { m_stopCut = cut; }
    // Whether the server is stopping: the answer closes the connection.
    bool serverStopping() const { return m_stopCut && m_stopCut->stopping(); }
    // Whether any byte of an answer went out since beginRequest().
    bool answered() const { return m_answered; }

    bool is_readable() const override;
    bool is_writable() const override;
    // Up to `size` bytes: buffered ones first; 0 once the peer has closed,
    // -1 on an error or when nothing came within the read time-out.
    ssize_t read(char *ptr, std::size_t size) override;
    // Part or all of `size` bytes, -1 when the peer takes none in time.
    ssize_t write(const char *ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override;

    // Whether bytes are buffered or arrive within `timeout` (a closed
    // connection counts as arrived: its read then says so).
    bool waitReadable(std::chrono::milliseconds timeout) const;

    // --- Waiting without a worker -------------------------------------------
    // A connection waits for its client's bytes in the connection park, which
    // reads them ahead with these; a worker takes it over once a whole
    // request head (or a deferred body) is buffered.

    enum class Received { Some, None, Closed, Failed };
    // Reads what the socket holds now, without waiting, until `bufferedLimit`
    // bytes are buffered; `wantsWrite` tells that TLS needs the socket writable.
    Received receiveAvailable(std::size_t bufferedLimit, bool &wantsWrite);
    std::size_t buffered() const { return m_end - m_begin; }
    // The bytes the buffer takes in memory.
    std::size_t capacity() const { return m_capacity; }
    // Whether the buffered bytes hold the request head's end; the scan goes
    // on where the last call stopped.
    bool headBuffered();
    // Frees the read-ahead buffer when it holds nothing.
    void releaseEmptyBuffer();
    // Shrinks a buffer over twice the `needed` bytes of the request under
    // way (from its first byte) to that size: a small body that waits in the
    // park takes the memory of its own bytes, not the read-ahead room its
    // head was read into. A buffer near the request's size is kept (a
    // connection's batches of like sizes reuse one buffer); a smaller one
    // grows as the rest arrives.
    void fitBufferToRequest(std::size_t needed);
    // Drops whatever is buffered and frees the buffer (no request follows).
    void discardBuffered()
    {
        m_begin = m_end;
        releaseEmptyBuffer();
    }

    // The request on this worker waits for a body of `length` bytes in the
    // park instead of reading it here: its answer so far is dropped, and the
    // request is read again from its first byte once the body is buffered.
    // `withoutAccountFrom` is the client's address when the request has no
    // signed-in account (the park bounds what one such address holds), empty
    // otherwise. False when the request was not read whole from the buffer.
    bool deferBody(std::uint64_t length, std::string withoutAccountFrom);
    // The same for a chunked body of at most `limit` bytes of data: the park
    // reads until its end, refusing it once it proves malformed (400) or
    // outgrows the limit and some room for its framing (413).
    bool deferChunkedBody(std::uint64_t limit, std::string withoutAccountFrom);
    bool deferredChunked() const { return m_deferredChunked; }
    const std::string &deferredWithoutAccountFrom() const { return m_deferredWithoutAccountFrom; }
    std::size_t deferredHead() const { return m_deferredHead; }
    // The buffered bytes, from the first unread one.
    std::string_view bufferedView() const { return {m_buffer.get() + m_begin, buffered()}; }
    // The request under way is answered: its bytes are no longer kept for a
    // second reading, so the next request's bytes are read in without them.
    void endRequest() { m_requestBuffered = false; }
    // Whether deferBody() may defer: a connection park serves this stream.
    void allowDeferral(bool allowed) { m_deferrable = allowed; }
    bool bodyDeferred() const { return m_deferredUntil > 0; }
    // The buffered bytes the deferred request needs (head and body), and
    // rewinds to its first byte.
    std::size_t rewindDeferred();
    // Refuses the deferred body that has waited in the buffer: only its
    // request's head is kept (its answer says why), the rest is freed.
    void refuseDeferredBody(RequestCut cut);
    // Whether the body of the request under way, `length` bytes, is buffered
    // whole after what the library has read.
    bool restBuffered(std::uint64_t length) const { return buffered() >= length; }
    // The body of the request under way must also keep up with `floor`
    // bytes a second (0: no more than the limits ask), read as each read
    // begins: a floor that rises cuts off a body already behind it.
    void followBodyRateFloor(const std::atomic<std::size_t> *floor) { m_bodyRateFloor = floor; }
    // The chunked body of the request under way, read on a worker, is held
    // to ChunkedBodyEnd's grammar as it is read: a read that breaks it fails
    // and cuts the request off (BodyMalformed).
    void checkChunks() { m_chunkCheck.emplace(); }

private:
    enum class Phase { Headers, Body };

    ssize_t readTls(char *ptr, std::size_t size);
    ssize_t writeTls(const char *ptr, std::size_t size);
    // Room for `bytes` more after the buffered ones, keeping the request's
    // first byte when it may be read again; a buffer that grows doubles, up
    // to `most` bytes (or what `bytes` needs).
    void reserveTail(std::size_t bytes, std::size_t most);
    // The first buffered byte still wanted: the request's own first byte
    // while it may be read again, else the first unread one.
    std::size_t firstKept() const;
    // The buffered bytes before `keep` are gone: every offset moves down.
    void dropBefore(std::size_t keep);
    // The bytes from `keep` on move to a new buffer of `capacity` bytes.
    void moveToNewBuffer(std::size_t keep, std::size_t capacity);
    // How long the next read may wait; zero or less cuts the request off.
    std::chrono::microseconds readWait(std::chrono::steady_clock::time_point now);
    // A read waited as long as it could: the request is cut off as too slow
    // (or, the server stopping, as such).
    void cutOffAsTooSlow();
    bool stopCut() const { return m_stopCut && m_stopCut->isCut(); }
    // Whether `events` happen on the socket within `timeout`; false at once
    // when the stop cut comes first.
    bool waitFor(short events, std::chrono::microseconds timeout) const;
    // Counts the bytes handed to the library; false when the headers grew too large.
    bool count(const char *data, std::size_t length);
    // One end of the connection as `ask` (getpeername, getsockname) tells it, asked once.
    void socketEnd(std::optional<std::pair<std::string, int>> &end, int (*ask)(int, sockaddr *, socklen_t *),
                   std::string &ip, int &port) const;

    socket_t m_socket;
    std::chrono::microseconds m_readTimeout;
    std::chrono::microseconds m_writeTimeout;
    // malloc'd, so that a buffer growing under a body arriving is mostly
    // extended where it lies (realloc) rather than copied to fresh memory.
    struct FreeBytes {
        void operator()(char *bytes) const { std::free(bytes); }
    };
    using Buffer = std::unique_ptr<char, FreeBytes>;
    static Buffer newBuffer(std::size_t bytes);
    Buffer m_buffer; // allocated on the first read that needs it
    std::size_t m_capacity = 0;
    // The connection's two ends, asked of the socket once (the library asks per request).
    mutable std::optional<std::pair<std::string, int>> m_remote;
    mutable std::optional<std::pair<std::string, int>> m_local;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    // Where the request under way starts in the buffer, while it is there whole.
    std::size_t m_requestStart = 0;
    bool m_requestBuffered = false;
    std::size_t m_headScan = 0; // bytes after m_begin searched for the head's end
    std::size_t m_deferredUntil = 0;
    std::size_t m_deferredHead = 0; // the head's bytes of the request that waits for its body
    bool m_deferredChunked = false;
    std::string m_deferredWithoutAccountFrom;
    bool m_deferredOnce = false; // a request's body waits in the park once at most
    bool m_deferrable = false;
    RequestCut m_pendingCut = RequestCut::None;
    bool m_peerClosed = false;
    const StopCut *m_stopCut = nullptr;
    RequestLimits m_limits;
    const std::atomic<std::size_t> *m_bodyRateFloor = nullptr; // for the request under way
    std::optional<ChunkedBodyEnd> m_chunkCheck;                 // for the request under way
    SSL *m_tls = nullptr;
    Phase m_phase = Phase::Headers;
    RequestCut m_cut = RequestCut::None;
    std::chrono::steady_clock::time_point m_phaseStarted;
    std::size_t m_phaseBytes = 0;
    int m_blankLineMatch = 0; // bytes of "\r\n\r\n" seen last
    bool m_answered = false;
};

// The request on this thread asks its connection to close after the answer
// (its body was refused unread); the plain connections then read and drop
// what the client still sends for a moment and close.
void closeConnectionAfterAnswer();
bool connectionClosesAfterAnswer();
// Why the plain connection of the request on this thread cut it off.
RequestCut currentRequestCut();
// The connection of the request on this thread, while a worker serves it.
ConnectionStream *currentConnection();
void setCurrentConnection(ConnectionStream *stream);

// The rest of the request on this thread, a body of `length` bytes, is read
// in the connection park rather than by this worker (see
// ConnectionStream::deferBody); false when it cannot be.
bool deferBodyToPark(std::uint64_t length, std::string withoutAccountFrom);
bool deferChunkedBodyToPark(std::uint64_t limit, std::string withoutAccountFrom);
// Whether the body of the request on this thread, `length` bytes, is
// already buffered whole, so reading it costs no wait.
bool bodyBuffered(std::uint64_t length);

// Writes a 408 or 431 for a request cut off before the library could parse it.
void answerCut(ConnectionStream &stream);

} // namespace corvida::server
