#pragma once

// The floor of an artifact sync: a plain program doing only the work any
// design must do to move artifacts from one device through a server to
// another. Over one keep-alive HTTP/1.1 connection the client POSTs the
// artifacts a batch at a time (the head names each artifact and its length,
// the body is their bytes back to back); the server reads the body into one
// reused buffer, takes the SHA-256 of each artifact, writes it to the file
// of its name (removing the version stored before) and records its name,
// digest and size in an index (one SQLite table, one transaction per batch,
// as durable as the server's own database: WAL, synchronous=NORMAL), since
// a server must later tell each artifact's stored version without reading
// the files; then it answers 204. A GET naming stored artifacts looks each
// up in the index and is answered with their files read back to back behind
// one head; the client takes the SHA-256 of each. What a device does with its own files (reads them before
// sending, writes what it received) is the caller's, with fileBytes() and
// writeFile(). Buffers are reused and faulted in before the timing starts,
// on both sides, so the floor is not the part that swings with the load.

#include "raw_transfer.h"

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace corvida::test {

namespace floorwork {

using Digest = std::array<unsigned char, 32>;

inline Digest sha256Of(const char *data, std::size_t size)
{
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Writes `size` bytes to a new file at `path` (replacing one there).
inline bool writeFile(const std::string &path, const char *data, std::size_t size)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        return false;
    }
    bool written = true;
    while (size > 0 && written) {
        const ssize_t done = ::write(file, data, size);
        written = done > 0;
        if (written) {
            data += done;
            size -= std::size_t(done);
        }
    }
    return ::close(file) == 0 && written;
}

// Appends a whole file's bytes to `into`, whose memory is reused; false when
// it cannot be read.
inline bool appendFile(const std::string &path, QByteArray &into)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    struct stat status {};
    bool read = ::fstat(file, &status) == 0;
    const qsizetype at = into.size();
    if (read) {
        into.resize(at + qsizetype(status.st_size));
        std::size_t left = std::size_t(status.st_size);
        char *to = into.data() + at;
        while (left > 0 && read) {
            const ssize_t got = ::read(file, to, left);
            read = got > 0;
            if (read) {
                to += got;
                left -= std::size_t(got);
            }
        }
    }
    ::close(file);
    return read;
}

// "name:size,name:size,..." as the floor's heads carry it.
inline std::vector<std::pair<std::string, std::size_t>> parseList(std::string_view text)
{
    std::vector<std::pair<std::string, std::size_t>> items;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t colon = item.rfind(':');
        items.emplace_back(std::string(item.substr(0, colon)),
                           colon == std::string_view::npos ? 0 : std::stoull(std::string(item.substr(colon + 1))));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return items;
}

inline std::string_view headerValue(const std::string &head, std::string_view name)
{
    const std::size_t at = head.find(name);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + name.size();
    return std::string_view(head).substr(start, head.find("\r\n", start) - start);
}

inline std::string hexOf(const Digest &digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

// The stored version of each artifact: one SQLite table written through
// prepared statements that live as long as the index.
class Index {
public:
    explicit Index(const std::string &path)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
            return;
        }
        sqlite3_exec(m_db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE IF NOT EXISTS artifacts (name TEXT PRIMARY KEY, sha256 TEXT NOT NULL,"
                     " size INTEGER NOT NULL)",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO artifacts (name, sha256, size) VALUES (?, ?, ?)", -1,
                           &m_put, nullptr);
        sqlite3_prepare_v2(m_db, "SELECT size FROM artifacts WHERE name = ?", -1, &m_get, nullptr);
    }
    ~Index()
    {
        sqlite3_finalize(m_put);
        sqlite3_finalize(m_get);
        sqlite3_close(m_db);
    }
    Index(const Index &) = delete;
    Index &operator=(const Index &) = delete;

    bool begin() { return sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool commit() { return sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool put(const std::string &name, const Digest &digest, std::size_t size)
    {
        const std::string hex = hexOf(digest);
        sqlite3_bind_text(m_put, 1, name.data(), int(name.size()), SQLITE_STATIC);
        sqlite3_bind_text(m_put, 2, hex.data(), int(hex.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_put, 3, sqlite3_int64(size));
        const bool done = sqlite3_step(m_put) == SQLITE_DONE;
        sqlite3_reset(m_put);
        return done;
    }
    // Whether `name` is stored.
    bool has(const std::string &name)
    {
        sqlite3_bind_text(m_get, 1, name.data(), int(name.size()), SQLITE_STATIC);
        const bool found = sqlite3_step(m_get) == SQLITE_ROW;
        sqlite3_reset(m_get);
        return found;
    }

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_put = nullptr;
    sqlite3_stmt *m_get = nullptr;
};

} // namespace floorwork

class RequiredWorkServer {
public:
    // Stores artifacts as files in `folder` (which must exist), with their
    // index beside them.
    explicit RequiredWorkServer(QString folder)
        : m_folder(folder.toStdString() + '/'), m_index(m_folder + "index.db")
    {
        m_listener.serve([this](int socket) { return answer(socket); });
    }
    ~RequiredWorkServer() { m_listener.stop(); }
    RequiredWorkServer(const RequiredWorkServer &) = delete;
    RequiredWorkServer &operator=(const RequiredWorkServer &) = delete;

    int port() const { return m_listener.port(); }

    // Sizes the server's buffers for `bytes`, untimed.
    void warmFor(qsizetype bytes)
    {
        std::lock_guard lock(m_mutex);
        rawhttp::warm(m_body, bytes);
        rawhttp::warm(m_answer, bytes);
    }

private:
    bool answer(int socket)
    {
        const std::optional<rawhttp::Head> head = rawhttp::readHead(socket);
        if (!head) {
            return false;
        }
        std::lock_guard lock(m_mutex);
        const auto items = floorwork::parseList(floorwork::headerValue(head->text, "Items: "));
        if (head->text.rfind("POST ", 0) == 0) {
            if (!rawhttp::readBody(socket, *head, m_body)) {
                return false;
            }
            std::size_t at = 0;
            bool stored = m_index.begin();
            for (const auto &[name, size] : items) {
                if (at + size > std::size_t(m_body.size())) {
                    stored = false;
                    break;
                }
                const char *bytes = m_body.constData() + at;
                const floorwork::Digest digest = floorwork::sha256Of(bytes, size);
                // The version held before goes first: ext4 writes back a
                // file truncated and rewritten in place when it is closed,
                // so replacing it that way would slow the floor down.
                const std::string path = m_folder + name;
                ::unlink(path.c_str());
                stored = floorwork::writeFile(path, bytes, size) && m_index.put(name, digest, size) && stored;
                at += size;
            }
            stored = m_index.commit() && stored;
            const std::string status = stored ? "HTTP/1.1 204 No Content\r\n\r\n" : "HTTP/1.1 500 Failed\r\nContent-Length: 0\r\n\r\n";
            return rawhttp::writeAll(socket, status.data(), status.size(), nullptr, 0);
        }
        // A GET: every named file, back to back, with their sizes in the head.
        m_answer.resize(0);
        std::string sizes;
        for (const auto &[name, size] : items) {
            const qsizetype before = m_answer.size();
            if (!m_index.has(name) || !floorwork::appendFile(m_folder + name, m_answer)) {
                return false;
            }
            sizes += (sizes.empty() ? "" : ",") + name + ':' + std::to_string(m_answer.size() - before);
        }
        const std::string okHead = "HTTP/1.1 200 OK\r\nItems: " + sizes +
                                   "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(m_answer.size()) + "\r\n\r\n";
        return rawhttp::writeAll(socket, okHead.data(), okHead.size(), m_answer.constData(),
                                 std::size_t(m_answer.size()));
    }

    std::string m_folder;
    floorwork::Index m_index;
    LoopbackListener m_listener;
    std::mutex m_mutex;
    QByteArray m_body;   // the POST being received
    QByteArray m_answer; // the GET being answered
};

// The device's end of the floor: one keep-alive connection to a
// RequiredWorkServer.
class RequiredWorkClient {
public:
    explicit RequiredWorkClient(int port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(std::uint16_t(port));
        if (m_socket >= 0 && ::connect(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_socket);
            m_socket = -1;
        }
        if (m_socket >= 0) {
            rawhttp::setNoDelay(m_socket);
        }
    }
    ~RequiredWorkClient()
    {
        if (m_socket >= 0) {
            ::close(m_socket);
        }
    }
    RequiredWorkClient(const RequiredWorkClient &) = delete;
    RequiredWorkClient &operator=(const RequiredWorkClient &) = delete;

    // Sizes the client's buffers for `bytes`, untimed.
    void warmFor(qsizetype bytes)
    {
        rawhttp::warm(m_out, bytes);
        rawhttp::warm(m_in, bytes);
        m_out.resize(0);
    }

    // The body of the next POST, built by the caller: add() each artifact.
    void startBatch()
    {
        m_out.resize(0);
        m_items.clear();
    }
    void add(const std::string &name, const char *data, std::size_t size)
    {
        m_out.append(data, qsizetype(size));
        m_items += (m_items.empty() ? "" : ",") + name + ':' + std::to_string(size);
    }
    // Adds a file's bytes as the artifact `name`, hashed as a device checks
    // what it sends against its manifest.
    bool addFile(const std::string &name, const std::string &path)
    {
        const qsizetype before = m_out.size();
        if (!floorwork::appendFile(path, m_out)) {
            return false;
        }
        const auto size = std::size_t(m_out.size() - before);
        m_lastDigest = floorwork::sha256Of(m_out.constData() + before, size);
        m_items += (m_items.empty() ? "" : ",") + name + ':' + std::to_string(size);
        return true;
    }
    // Sends the batch; true once the server has stored it.
    bool send()
    {
        const std::string head = "POST /put HTTP/1.1\r\nHost: 127.0.0.1\r\nItems: " + m_items +
                                 "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(m_out.size()) + "\r\n\r\n";
        if (m_socket < 0 ||
            !rawhttp::writeAll(m_socket, head.data(), head.size(), m_out.constData(), std::size_t(m_out.size()))) {
            return false;
        }
        const std::optional<rawhttp::Head> answer = rawhttp::readHead(m_socket);
        return answer && answer->text.rfind("HTTP/1.1 204", 0) == 0;
    }

    // Fetches the named artifacts and hashes each; `each` sees every one
    // (name, bytes, size) as it is checked. False when any is missing.
    template <typename Each>
    bool fetch(const std::vector<std::string> &names, Each &&each)
    {
        std::string list;
        for (const std::string &name : names) {
            list += (list.empty() ? "" : ",") + name;
        }
        const std::string head = "GET /get HTTP/1.1\r\nHost: 127.0.0.1\r\nItems: " + list + "\r\n\r\n";
        if (m_socket < 0 || !rawhttp::writeAll(m_socket, head.data(), head.size(), nullptr, 0)) {
            return false;
        }
        const std::optional<rawhttp::Head> answer = rawhttp::readHead(m_socket);
        if (!answer || !rawhttp::readBody(m_socket, *answer, m_in)) {
            return false;
        }
        const auto items = floorwork::parseList(floorwork::headerValue(answer->text, "Items: "));
        if (items.size() != names.size()) {
            return false;
        }
        std::size_t at = 0;
        for (const auto &[name, size] : items) {
            if (at + size > std::size_t(m_in.size())) {
                return false;
            }
            m_lastDigest = floorwork::sha256Of(m_in.constData() + at, size);
            each(name, m_in.constData() + at, size);
            at += size;
        }
        return at == std::size_t(m_in.size());
    }

private:
    int m_socket = -1;
    QByteArray m_out;
    QByteArray m_in;
    std::string m_items;
    floorwork::Digest m_lastDigest{};
};

} // namespace corvida::test
