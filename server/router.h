#pragma once

#include "common/json.h"
#include "server/account.h"
#include "server/multipart_stream.h"
#include "server/roles.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
class ContentReader;
struct MultipartFormData;
} // namespace httplib

namespace corvida::server {

class ServerContext;
class StreamedRouteSlots;

// What a handler answers: a status and a JSON body (an object or an array),
// the bytes of a file, sent piece by piece with its Content-Length, or bytes
// held in memory; with extra headers when a family needs them.
struct Response {
    int status = 200;
    Json body = Json::object();
    std::optional<QString> file;
    std::optional<QByteArray> bytes{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string contentType{}; // of `bytes`
    bool temporaryFile = false; // `file` is removed once it is open for sending
    // Set for a `file` whose bytes this tag names for good (a content hash,
    // quoted): the answer carries it as "ETag", and a request's one byte
    // range ("Range", with an "If-Range" that names this tag or none) is
    // answered with that part alone (206). Without it, "Range" is ignored.
    std::optional<std::string> entityTag{};
    // Bytes in memory that `owner` keeps alive while they are sent, sent
    // where they lie (of type `contentType`).
    struct Held {
        const char *data = nullptr;
        std::size_t size = 0;
        std::shared_ptr<const void> owner;
    };
    std::optional<Held> held{};

    static Response json(Json body, int status = 200) { return {status, std::move(body), std::nullopt}; }
    static Response fileBytes(const QString &path) { return {200, Json::object(), path}; }
    // A file whose content hash is `hash` (hex): resumable by byte ranges.
    // Any other text gives a plain file answer.
    static Response fileBytesWithHash(const QString &path, const QString &hash);
    static Response memoryBytes(QByteArray data, std::string contentType = "application/octet-stream")
    {
        return {200, Json::object(), std::nullopt, std::move(data), {}, std::move(contentType)};
    }
    static Response heldBytes(Held held, std::string contentType = "application/octet-stream")
    {
        Response answer{200, Json::object(), std::nullopt};
        answer.held = std::move(held);
        answer.contentType = std::move(contentType);
        return answer;
    }
};

// Which key of an error answer carries its text: {"message": text} for most
// families, {"error": text} for those whose clients read "error".
enum class ErrorKey { Message, Error };

// The body of a request whose route streams it (Router::postStreamed): the
// handler reads it piece by piece; whatever it leaves unread is drained
// before the answer goes out, so the connection stays in step.
class BodyStream {
public:
    using Chunk = std::function<bool(const char *data, std::size_t length)>;
    using PartStart = std::function<bool(const httplib::MultipartFormData &part)>;

    BodyStream(const httplib::Request &raw, const httplib::ContentReader &reader, MultipartLimits limits = {})
        : m_raw(&raw), m_reader(&reader), m_limits(limits)
    {
    }

    // Reads the multipart body: `start` sees each part's header, `chunk` its
    // bytes. False when the body was cut off, malformed or refused by a
    // callback (the read stops there). Too many parts or name bytes are a 400.
    // With `whole`, a body of a declared length of at most `whole->maxBytes`
    // is first read whole into `whole->buffer` (its memory reused), and each
    // part's bytes then reach `chunk` in one piece pointing into it
    // (`whole->used` tells).
    struct WholeBody {
        QByteArray *buffer = nullptr;
        std::size_t maxBytes = 0;
        bool used = false;
    };
    bool readMultipart(const PartStart &start, const Chunk &chunk, WholeBody *whole = nullptr);
    // Reads and discards whatever is left.
    void drain();
    bool consumed() const { return m_consumed; }
    // The body is not read here at all (it is read on a later pass).
    void leaveUnread() { m_consumed = true; }
    const httplib::ContentReader *reader()
    {
        m_consumed = true;
        return m_reader;
    }

private:
    const httplib::Request *m_raw;
    const httplib::ContentReader *m_reader;
    MultipartLimits m_limits;
    bool m_consumed = false;
};

// One request as a handler sees it.
class Request {
public:
    Request(const httplib::Request &raw, ServerContext &context, std::map<std::string, std::string> pathParams);
    // A request whose body was read apart from `raw` (routes on the reader path).
    void setBodyText(std::string text) { m_bodyText = std::move(text); }
    // The body stream of a streamed route; a StateError anywhere else.
    BodyStream &bodyStream() const;
    void setBodyStream(BodyStream *stream) { m_stream = stream; }

    ServerContext &context() const { return *m_context; }
    const httplib::Request &raw() const { return *m_raw; }
    const std::string &method() const;
    const std::string &path() const;

    // The client's address: the connection's peer, or the one a trusted
    // proxy forwarded (clientAddress).
    const std::string &remoteAddress() const;
    // The client the limits count the request as: remoteAddress(), an IPv6
    // one by its /64 (countedAddress).
    std::string countedAddress() const;
    // A header's value, or none.
    std::optional<std::string> header(const char *name) const;
    // A query parameter's value, or none.
    std::optional<QString> query(const char *name) const;

    // The body as a JSON object, parsed once; a body that is not JSON, or is
    // JSON but not an object, is a 400.
    const Json &jsonBody();

    // A "{name}" segment of the route's pattern, percent-decoded.
    QString pathParam(const std::string &name) const;
    // A "{name}" segment that must be a positive decimal id; anything else is
    // a 404, as no such row can exist.
    qint64 pathId(const std::string &name) const;

    // The signed-in account; set by the router before an authenticated
    // route's handler runs. Throws StateError on a public route.
    const Account &account() const;
    void setAccount(Account account) { m_account = std::move(account); }

private:
    const httplib::Request *m_raw;
    ServerContext *m_context;
    std::map<std::string, std::string> m_pathParams;
    std::string m_address;
    std::optional<Json> m_body;
    std::optional<std::string> m_bodyText;
    BodyStream *m_stream = nullptr;
    std::optional<Account> m_account;
};

// The table of routes. Each endpoint family registers its routes from its
// own file (see routes.cpp); all routes are registered before the server
// starts, so the table is only read while requests run.
//
// A pattern is a path whose segments may be "{name}" placeholders that
// match one non-empty segment: "/api/teacher/courses/{course_id}/publish".
// Authenticated routes name the roles they admit; the router runs the one
// account check (requireAccount) before the handler, so no handler can
// forget it. Public routes are only the sign-in family and the label list.
class Router {
public:
    using Handler = std::function<Response(Request &request)>;

    void get(const std::string &pattern, Roles roles, Handler handler, ErrorKey errorKey = ErrorKey::Message);
    void post(const std::string &pattern, Roles roles, Handler handler, ErrorKey errorKey = ErrorKey::Message);
    void publicGet(const std::string &pattern, Handler handler);
    void publicPost(const std::string &pattern, Handler handler);
    // A POST whose handler reads the body itself through request.bodyStream(),
    // for bodies above the JSON limit (ServerOptions::maxStreamedBodyBytes).
    void postStreamed(const std::string &pattern, Roles roles, Handler handler,
                      ErrorKey errorKey = ErrorKey::Message);

    // Streamed routes read their bodies on a worker thread for as long as
    // their clients take to send them; at most `total` of them run at once,
    // `perAccount` for one account. More are refused before their bodies are
    // read: 429 for the account, 503 for the server, with Retry-After.
    void limitStreamedRoutes(std::size_t total, std::size_t perAccount);

    // Runs the matching route and turns every failure into the error
    // convention: HttpError as {"message"} with its status, an unknown path
    // 404, a known path with another method 405, anything else 500.
    // `reader`, when the library hands one over, is the request's unread body:
    // a streamed route gets it as it is, any other route reads it whole
    // first, up to ServerOptions::maxBodyBytes (over that: 413).
    Response dispatch(const httplib::Request &raw, ServerContext &context,
                      const httplib::ContentReader *reader = nullptr) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        std::optional<Roles> roles; // none: public
        Handler handler;
        bool streamed = false;
        ErrorKey errorKey = ErrorKey::Message;
    };

    void add(const char *method, const std::string &pattern, std::optional<Roles> roles, Handler handler,
             bool streamed = false, ErrorKey errorKey = ErrorKey::Message);
    // `errorKey` becomes the matched route's, before its account check runs.
    Response run(const httplib::Request &raw, ServerContext &context, BodyStream *stream, ErrorKey &errorKey) const;

    std::vector<Route> m_routes;
    // Shared by every request; unbounded until limitStreamedRoutes().
    std::shared_ptr<StreamedRouteSlots> m_streamed;
};

// A request's path as a log line shows it: bounded, printable, "-" when
// malformed.
std::string loggedPath(const std::string &path);

// Answers a body the connection cut off for what it was: 408 when it
// arrived too slowly, 503 with Retry-After when the connection park had no
// room for it, 400 when its chunks broke the grammar, 413 when their framing
// outgrew its room; nothing when the connection cut nothing (the caller then
// answers the body its client cut off).
void refuseIfBodyCutOff();

// The body length the request's Content-Length declares; 0 without one.
std::uint64_t declaredBodyBytes(const httplib::Request &raw);

// The body of an error answer.
Json errorBody(const QString &message, ErrorKey key = ErrorKey::Message);

} // namespace corvida::server
