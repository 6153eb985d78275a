#include "server/router.h"

#include "db/sql_errors.h"
#include "server/account_check.h"
#include "server/client_address.h"
#include "server/connection_stream.h"
#include "server/http_error.h"
#include "server/multipart_stream.h"
#include "server/server_context.h"

#include <httplib.h>

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace corvida::server {

namespace {

std::vector<std::string> splitPath(const std::string &path)
{
    std::vector<std::string> segments;
    std::size_t start = 1; // after the leading "/"
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        segments.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return segments;
}

bool isPlaceholder(const std::string &segment)
{
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches the path's segments against a pattern's; fills the placeholders.
bool matches(const std::vector<std::string> &pattern, const std::vector<std::string> &path,
             std::map<std::string, std::string> &params)
{
    if (pattern.size() != path.size()) {
        return false;
    }
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (isPlaceholder(pattern[i])) {
            if (path[i].empty()) {
                return false;
            }
            found[pattern[i].substr(1, pattern[i].size() - 2)] = path[i];
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

// The path's segments as the client sent them, each percent-decoded on its
// own: the library's decoded path would split a segment holding an encoded
// "/" (a device key) in two.
std::vector<std::string> requestSegments(const httplib::Request &raw)
{
    if (raw.target.empty()) {
        return splitPath(raw.path);
    }
    std::vector<std::string> segments = splitPath(raw.target.substr(0, raw.target.find('?')));
    for (std::string &segment : segments) {
        segment = QByteArray::fromPercentEncoding(QByteArray::fromStdString(segment)).toStdString();
    }
    return segments;
}

} // namespace

// A request's path as the log shows it: at most a few hundred bytes, those
// outside printable ASCII as %XX, so that no request can break a log line or
// write terminal controls into it. The library leaves the path empty when
// the request line is malformed.
std::string loggedPath(const std::string &path)
{
    constexpr std::size_t kMaxLoggedPath = 256;
    if (path.empty() || path.front() != '/') {
        return "-";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(std::min(path.size(), kMaxLoggedPath) + 3);
    for (const char c : path) {
        if (shown.size() >= kMaxLoggedPath) {
            shown += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += '%';
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xf];
        }
    }
    return shown;
}

void refuseIfBodyCutOff()
{
    // How long a client told there is no room waits before it sends again:
    // the bodies held now have arrived or been cut off by then.
    constexpr qint64 kNoRoomRetryAfterSeconds = 5;
    const RequestCut cut = currentRequestCut();
    if (cut != RequestCut::None) {
        // The client may still be sending the rest: it is read and dropped
        // for a moment, so that the answer reaches it.
        closeConnectionAfterAnswer();
    }
    switch (cut) {
    case RequestCut::BodyTooSlow:
        throw HttpError(status::RequestTimeout, QStringLiteral("The request body arrived too slowly."));
    case RequestCut::NoRoomForBody:
        throw HttpError::serviceUnavailable(QStringLiteral("The server is busy. Try again shortly."),
                                            kNoRoomRetryAfterSeconds);
    case RequestCut::ServerStopping:
        // Mostly unread: the stop cut the connection's writes too.
        throw HttpError::serviceUnavailable(QStringLiteral("The server is stopping. Try again shortly."),
                                            kNoRoomRetryAfterSeconds);
    case RequestCut::BodyMalformed:
        throw HttpError(status::BadRequest, QStringLiteral("The request body's chunks are malformed."));
    case RequestCut::BodyTooLarge:
        throw HttpError(status::PayloadTooLarge, QStringLiteral("The request body is too large."));
    case RequestCut::None:
    case RequestCut::HeaderTooLarge:
    case RequestCut::HeaderTooSlow:
        break;
    }
}

std::uint64_t declaredBodyBytes(const httplib::Request &raw)
{
    const std::string declared = raw.get_header_value("Content-Length");
    return declared.empty() ? 0 : std::strtoull(declared.c_str(), nullptr, 10);
}

Json errorBody(const QString &message, ErrorKey key)
{
    Json body = Json::object();
    body[key == ErrorKey::Error ? "error" : "message"] = message.toStdString();
    return body;
}

Response Response::fileBytesWithHash(const QString &path, const QString &hash)
{
    Response answer = fileBytes(path);
    // Only hex goes into the header: a tag is compared byte for byte, and a
    // stored text of another kind cannot name the bytes for sure.
    const bool hex = !hash.isEmpty() && std::all_of(hash.begin(), hash.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    if (hex) {
        answer.entityTag = '"' + hash.toStdString() + '"';
    }
    return answer;
}

// --- BodyStream ---------------------------------------------------------------

namespace {

// A refused body's rest up to this size is read, so that the connection
// stays usable; a larger one closes it.
constexpr std::size_t kMaxDrainBytes = 64 * 1024;
// An upload body up to this size (as receiveForm takes whole into memory)
// arrives in the connection park before its route reads it.
constexpr std::uint64_t kParkedUploadBytes = 4 * 1024 * 1024;

// A body of a known length, not chunked.
bool hasContentLength(const httplib::Request &raw)
{
    return raw.has_header("Content-Length") && !raw.has_header("Transfer-Encoding");
}

void setContentType(httplib::Request &raw, const std::string &contentType)
{
    raw.headers.erase("Content-Type");
    raw.headers.emplace("Content-Type", contentType);
}

} // namespace

bool BodyStream::readMultipart(const PartStart &start, const Chunk &chunk, WholeBody *whole)
{
    m_consumed = true;
    const std::string contentType = m_raw->get_header_value("Content-Type");
    if (!m_raw->is_multipart_form_data()) {
        return false;
    }
    MultipartStream parts(MultipartStream::boundaryOf(contentType), start, chunk, m_limits);
    const std::uint64_t declared = declaredBodyBytes(*m_raw);
    // A small body of a known length is read into one buffer of that length
    // and parsed where it lies: no block is gathered and no part re-grown.
    const bool readWhole = whole && whole->buffer && hasContentLength(*m_raw) && declared <= whole->maxBytes;
    if (readWhole) {
        whole->used = true;
        whole->buffer->resize(qsizetype(declared));
    }
    std::size_t received = 0;
    bool complete = false;
    // A whole body is read from the connection straight into its buffer
    // (from the socket itself once the connection's read-ahead is used up),
    // not copied through the library's reads. The library reads nothing of
    // a body before its handler does, and the connection counts and times
    // these reads as any other.
    if (ConnectionStream *connection = currentConnection(); readWhole && connection) {
        char *into = whole->buffer->data();
        while (received < declared) {
            const ssize_t read = connection->read(into + received, std::size_t(declared) - received);
            if (read <= 0) {
                break;
            }
            received += std::size_t(read);
        }
        const bool valid = received == declared && parts.parseWhole(into, received);
        if (!valid) {
            closeConnectionAfterAnswer();
        }
        if (parts.overLimit()) {
            throw HttpError(status::BadRequest, QStringLiteral("The upload has too many parts or too long names."));
        }
        return valid;
    }
    // The library hands a multipart body only to its own parser, chosen by
    // the request's Content-Type when the reader runs. For the time of the
    // read the request claims plain bytes, so that they reach `parts`; the
    // request object is the library's own mutable one, lent to us as const.
    // A malformed body or a refusal stops the read at once: the rest is left
    // unread and the connection closes after the answer.
    auto &raw = const_cast<httplib::Request &>(*m_raw);
    setContentType(raw, "application/octet-stream");
    try {
        complete = (*m_reader)([&](const char *data, std::size_t length) {
            if (!readWhole) {
                return parts.feed(data, length);
            }
            if (length > std::size_t(declared) - received) {
                return false; // more than was declared
            }
            std::memcpy(whole->buffer->data() + received, data, length);
            received += length;
            return true;
        });
    } catch (...) {
        setContentType(raw, contentType);
        closeConnectionAfterAnswer();
        throw;
    }
    setContentType(raw, contentType);
    bool valid = false;
    if (!readWhole) {
        valid = complete && parts.finish();
    } else if (complete && received == declared) {
        valid = parts.parseWhole(whole->buffer->constData(), received);
    }
    if (!valid) {
        closeConnectionAfterAnswer();
    }
    if (parts.overLimit()) {
        throw HttpError(status::BadRequest, QStringLiteral("The upload has too many parts or too long names."));
    }
    return valid;
}

namespace {

// The library reads a multipart body only through its multipart form (the
// plain form would call an empty receiver), so every whole read goes here.
bool readEveryByte(const httplib::Request &raw, const httplib::ContentReader &reader,
                   const std::function<bool(const char *, std::size_t)> &chunk)
{
    if (raw.is_multipart_form_data()) {
        return reader([](const httplib::MultipartFormData &) { return true; },
                      [&](const char *data, std::size_t length) { return chunk(data, length); });
    }
    return reader([&](const char *data, std::size_t length) { return chunk(data, length); });
}

} // namespace

void BodyStream::drain()
{
    if (m_consumed) {
        return;
    }
    m_consumed = true;
    // A small rest already here is read, so the connection can carry on;
    // one still to come (the client would hold this worker while it sends)
    // or a large one is left unread and the connection closes after the answer.
    std::size_t left = kMaxDrainBytes;
    const std::uint64_t declared = declaredBodyBytes(*m_raw);
    const bool complete = declared <= kMaxDrainBytes && hasContentLength(*m_raw) && bodyBuffered(declared)
                          && readEveryByte(*m_raw, *m_reader, [&](const char *, std::size_t length) {
                                 if (length > left) {
                                     return false;
                                 }
                                 left -= length;
                                 return true;
                             });
    if (!complete) {
        closeConnectionAfterAnswer();
    }
}

namespace {

// The whole body of a route that is not streamed. A body declared or found
// larger than `limit` is refused at once, chunked ones included: the rest
// stays unread and the connection closes after the 413.
void refuseIfDeclaredOver(const httplib::Request &raw, std::size_t limit)
{
    if (declaredBodyBytes(raw) > limit) {
        closeConnectionAfterAnswer();
        throw HttpError(status::PayloadTooLarge, QStringLiteral("The request body is too large."));
    }
}

std::string readWholeBody(const httplib::Request &raw, const httplib::ContentReader &reader, std::size_t limit)
{
    refuseIfDeclaredOver(raw, limit);
    std::string text;
    bool over = false;
    const bool complete = readEveryByte(raw, reader, [&](const char *data, std::size_t length) {
        over = text.size() + length > limit;
        if (!over) {
            text.append(data, length);
        }
        return !over;
    });
    if (over) {
        closeConnectionAfterAnswer();
        throw HttpError(status::PayloadTooLarge, QStringLiteral("The request body is too large."));
    }
    if (!complete) {
        closeConnectionAfterAnswer();
        refuseIfBodyCutOff();
        throw HttpError(status::BadRequest, QStringLiteral("The request body was cut off."));
    }
    return text;
}

} // namespace

// --- Request ------------------------------------------------------------------

Request::Request(const httplib::Request &raw, ServerContext &context, std::map<std::string, std::string> pathParams)
    : m_raw(&raw), m_context(&context), m_pathParams(std::move(pathParams)),
      m_address(clientAddress(raw, context.options().trustedProxies))
{
}

const std::string &Request::method() const
{
    return m_raw->method;
}

const std::string &Request::path() const
{
    return m_raw->path;
}

const std::string &Request::remoteAddress() const
{
    return m_address;
}

std::string Request::countedAddress() const
{
    return server::countedAddress(m_address);
}

std::optional<std::string> Request::header(const char *name) const
{
    if (!m_raw->has_header(name)) {
        return std::nullopt;
    }
    return m_raw->get_header_value(name);
}

std::optional<QString> Request::query(const char *name) const
{
    if (!m_raw->has_param(name)) {
        return std::nullopt;
    }
    return QString::fromStdString(m_raw->get_param_value(name));
}

const Json &Request::jsonBody()
{
    if (!m_body) {
        const std::string &text = m_bodyText ? *m_bodyText : m_raw->body;
        Json parsed;
        try {
            parsed = parseJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
        } catch (const JsonReadError &error) {
            // Too deep is said as such; any other fault keeps the plain refusal.
            throw HttpError(status::BadRequest, error.message() == jsonTooDeepMessage()
                                                    ? error.message()
                                                    : QStringLiteral("The request body is not valid JSON."));
        }
        if (!parsed.is_object()) {
            throw HttpError(status::BadRequest, QStringLiteral("The request body must be a JSON object."));
        }
        m_body = std::move(parsed);
    }
    return *m_body;
}

QString Request::pathParam(const std::string &name) const
{
    const auto found = m_pathParams.find(name);
    if (found == m_pathParams.end()) {
        throw StateError(QStringLiteral("The route has no parameter %1.").arg(QString::fromStdString(name)));
    }
    return QString::fromStdString(found->second);
}

qint64 Request::pathId(const std::string &name) const
{
    const std::string text = pathParam(name).toStdString();
    qint64 id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || id <= 0) {
        throw HttpError(status::NotFound, QStringLiteral("Not found."));
    }
    return id;
}

BodyStream &Request::bodyStream() const
{
    if (!m_stream) {
        throw StateError(QStringLiteral("The route does not stream its request body."));
    }
    return *m_stream;
}

const Account &Request::account() const
{
    if (!m_account) {
        throw StateError(QStringLiteral("A public route has no signed-in account."));
    }
    return *m_account;
}

// --- Router -------------------------------------------------------------------

// The streamed requests under way, in all and per account. Once fewer than
// a quarter of the slots are free, every body read on one must keep up
// with `kScarceSlotRate` (from its start), so that uploads trickled just
// above the minimum rate cannot hold the slots for hours; a client on a
// school's shared line sends much faster.
class StreamedRouteSlots {
public:
    static constexpr std::size_t kScarceSlotRate = 64 * 1024;

    StreamedRouteSlots(std::size_t total, std::size_t perAccount) : m_total(total), m_perAccount(perAccount) {}

    const std::atomic<std::size_t> &rateFloor() const { return m_rateFloor; }

    // Holds one slot of `account` (0: none signed in) while it lives.
    class Slot {
    public:
        Slot(StreamedRouteSlots &owner, qint64 account) : m_slots(owner), m_account(account)
        {
            const std::lock_guard lock(m_slots.m_mutex);
            std::size_t &held = m_slots.m_byAccount[account];
            if (held >= m_slots.m_perAccount) {
                if (held == 0) {
                    m_slots.m_byAccount.erase(account);
                }
                throw HttpError::tooManyRequests(
                    QStringLiteral("Another upload of this account is still under way. Try again shortly."),
                    kRetryAfterSeconds);
            }
            if (m_slots.m_running >= m_slots.m_total) {
                if (held == 0) {
                    m_slots.m_byAccount.erase(account);
                }
                throw HttpError::serviceUnavailable(QStringLiteral("The server is busy. Try again shortly."),
                                                    kRetryAfterSeconds);
            }
            ++held;
            ++m_slots.m_running;
            m_slots.updateRateFloor();
        }
        ~Slot()
        {
            const std::lock_guard lock(m_slots.m_mutex);
            --m_slots.m_running;
            m_slots.updateRateFloor();
            const auto found = m_slots.m_byAccount.find(m_account);
            if (--found->second == 0) {
                m_slots.m_byAccount.erase(found);
            }
        }
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;

    private:
        StreamedRouteSlots &m_slots;
        qint64 m_account;
    };

private:
    static constexpr qint64 kRetryAfterSeconds = 5;

    // Under m_mutex.
    void updateRateFloor()
    {
        const bool scarce = (m_total - std::min(m_running, m_total)) * 4 < m_total;
        m_rateFloor = scarce ? kScarceSlotRate : 0;
    }

    const std::size_t m_total;
    const std::size_t m_perAccount;
    std::atomic<std::size_t> m_rateFloor{0};
    std::mutex m_mutex;
    std::size_t m_running = 0;
    std::map<qint64, std::size_t> m_byAccount;
};

void Router::limitStreamedRoutes(std::size_t total, std::size_t perAccount)
{
    m_streamed = std::make_shared<StreamedRouteSlots>(total, perAccount);
}

void Router::get(const std::string &pattern, Roles roles, Handler handler, ErrorKey errorKey)
{
    add("GET", pattern, std::move(roles), std::move(handler), false, errorKey);
}

void Router::post(const std::string &pattern, Roles roles, Handler handler, ErrorKey errorKey)
{
    add("POST", pattern, std::move(roles), std::move(handler), false, errorKey);
}

void Router::postStreamed(const std::string &pattern, Roles roles, Handler handler, ErrorKey errorKey)
{
    add("POST", pattern, std::move(roles), std::move(handler), true, errorKey);
}

void Router::publicGet(const std::string &pattern, Handler handler)
{
    add("GET", pattern, std::nullopt, std::move(handler));
}

void Router::publicPost(const std::string &pattern, Handler handler)
{
    add("POST", pattern, std::nullopt, std::move(handler));
}

void Router::add(const char *method, const std::string &pattern, std::optional<Roles> roles, Handler handler,
                 bool streamed, ErrorKey errorKey)
{
    if (pattern.empty() || pattern.front() != '/') {
        throw StateError(QStringLiteral("A route pattern starts with \"/\": %1").arg(QString::fromStdString(pattern)));
    }
    std::vector<std::string> segments = splitPath(pattern);
    for (const Route &route : m_routes) {
        if (route.method == method && route.segments == segments) {
            throw StateError(QStringLiteral("The route %1 %2 is registered twice.")
                                 .arg(QLatin1String(method), QString::fromStdString(pattern)));
        }
    }
    m_routes.push_back({method, std::move(segments), std::move(roles), std::move(handler), streamed, errorKey});
}

Response Router::dispatch(const httplib::Request &raw, ServerContext &context,
                          const httplib::ContentReader *reader) const
{
    std::optional<BodyStream> stream;
    if (reader) {
        stream.emplace(raw, *reader,
                       MultipartLimits{.maxParts = context.options().maxFormParts,
                                               .maxNameBytes = context.options().maxFormNameBytes});
    }
    const auto drained = [&](Response response) {
        if (stream) {
            stream->drain();
        }
        return response;
    };
    ErrorKey errorKey = ErrorKey::Message;
    try {
        return drained(run(raw, context, stream ? &*stream : nullptr, errorKey));
    } catch (const HttpError &error) {
        Response answer = Response::json(errorBody(error.message(), errorKey), error.status());
        if (error.retryAfterSeconds() > 0) {
            answer.headers.emplace_back("Retry-After", std::to_string(error.retryAfterSeconds()));
        }
        return drained(std::move(answer));
    } catch (const DatabaseError &error) {
        // An engine message names statements and constraints, never bound values.
        context.log(QStringLiteral("error: %1 %2 failed: %3")
                        .arg(QString::fromStdString(raw.method), QString::fromStdString(loggedPath(raw.path)),
                             error.message()));
    } catch (const StateError &error) {
        context.log(QStringLiteral("error: %1 %2 failed: %3")
                        .arg(QString::fromStdString(raw.method), QString::fromStdString(loggedPath(raw.path)),
                             error.message()));
    } catch (...) {
        // Other messages may quote row values (an integrity error lists its
        // companion, password hash included), so they stay out of the log.
        context.log(QStringLiteral("error: %1 %2 failed").arg(QString::fromStdString(raw.method),
                                                              QString::fromStdString(loggedPath(raw.path))));
    }
    return drained(
        Response::json(errorBody(QStringLiteral("Internal server error."), errorKey), status::InternalError));
}

Response Router::run(const httplib::Request &raw, ServerContext &context, BodyStream *stream,
                     ErrorKey &errorKey) const
{
    // HEAD is answered as GET without the body.
    const std::string method = raw.method == "HEAD" ? std::string("GET") : raw.method;
    const std::vector<std::string> path = requestSegments(raw);
    bool pathKnown = false;
    for (const Route &route : m_routes) {
        std::map<std::string, std::string> params;
        if (!matches(route.segments, path, params)) {
            continue;
        }
        pathKnown = true;
        if (route.method != method) {
            continue;
        }
        errorKey = route.errorKey;
        Request request(raw, context, std::move(params));
        // The account is checked before any byte of the body is read: a
        // refused client costs no read of what it sends.
        if (route.roles) {
            request.setAccount(requireAccount(request, *route.roles));
        }
        // A body that waits in the connection park counts against its
        // address's share there unless an account is signed in.
        const std::string withoutAccountFrom = route.roles ? std::string() : request.remoteAddress();
        // Held until the handler has read its body and answered.
        std::optional<StreamedRouteSlots::Slot> slot;
        if (stream && route.streamed) {
            // A body of a few MiB waits in the connection park until it is
            // whole, as behind a buffering proxy: read from memory, it holds
            // its worker for no longer than any request and takes no slot,
            // so slow senders never shut it out. Larger ones (and chunked
            // ones) are read on a worker as they come, a few at a time.
            const std::uint64_t declared = hasContentLength(raw) ? declaredBodyBytes(raw) : kParkedUploadBytes + 1;
            const bool small = declared <= kParkedUploadBytes;
            if (small && !bodyBuffered(declared) && deferBodyToPark(declared, withoutAccountFrom)) {
                stream->leaveUnread();
                return Response{};
            }
            // Read on a worker, a chunked body keeps to the grammar the park
            // holds others to: a size the library would read on past (a
            // "0x" prefix, a bare LF) is refused at once, not timed out.
            if (ConnectionStream *connection = currentConnection(); connection && !hasContentLength(raw)
                                                                     && raw.has_header("Transfer-Encoding")) {
                connection->checkChunks();
            }
            if (m_streamed && !(small && bodyBuffered(declared))) {
                slot.emplace(*m_streamed, route.roles ? request.account().userId : 0);
                if (ConnectionStream *connection = currentConnection()) {
                    connection->followBodyRateFloor(&m_streamed->rateFloor());
                }
                if (context.options().onMoment) {
                    context.options().onMoment(ServerMoment::UploadReadOnWorker);
                }
            }
            request.setBodyStream(stream);
        } else if (stream) {
            // Without an account (signing in, registering, recovering) a
            // body is a few fields: it may not take the room of a signed-in
            // student's.
            const ServerOptions &options = context.options();
            const std::size_t limit =
                route.roles ? options.maxBodyBytes : std::min(options.maxBodyBytes, options.maxBodyBytesWithoutAccount);
            refuseIfDeclaredOver(raw, limit);
            // A body still on its way arrives in the connection park, not on
            // this worker; the request runs again once it is whole.
            const bool deferred = hasContentLength(raw)
                                      ? deferBodyToPark(declaredBodyBytes(raw), withoutAccountFrom)
                                      : raw.has_header("Transfer-Encoding")
                                            && deferChunkedBodyToPark(limit, withoutAccountFrom);
            if (deferred) {
                stream->leaveUnread();
                return Response{};
            }
            request.setBodyText(readWholeBody(raw, *stream->reader(), limit));
        }
        return route.handler(request);
    }
    if (pathKnown) {
        throw HttpError(status::MethodNotAllowed, QStringLiteral("Method not allowed."));
    }
    throw HttpError(status::NotFound, QStringLiteral("Not found."));
}

} // namespace corvida::server
