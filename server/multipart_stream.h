#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace httplib {
struct MultipartFormData;
} // namespace httplib

namespace corvida::server {

// Parts of one multipart body, and the bytes of their names and file names
// together; past either the body is refused (MultipartStream::overLimit()).
struct MultipartLimits {
    std::size_t maxParts = 256;
    std::size_t maxNameBytes = 64 * 1024;
};

// A multipart/form-data body read piece by piece. The library's own reader
// looks for the boundary byte by byte in every 4 KiB network read; this one
// gathers the body into blocks of about 1 MiB and searches each block once,
// so a large file part costs little more than its copy. Part bytes reach
// `chunk` in those blocks.
class MultipartStream {
public:
    using PartStart = std::function<bool(const httplib::MultipartFormData &part)>;
    using Chunk = std::function<bool(const char *data, std::size_t length)>;

    static constexpr std::size_t kBlockBytes = 1024 * 1024;

    // The boundary from a Content-Type value ("multipart/form-data;
    // boundary=..."), quotes removed; empty when there is none.
    static std::string boundaryOf(const std::string &contentType);

    MultipartStream(const std::string &boundary, PartStart start, Chunk chunk, MultipartLimits limits = {});

    // Takes the next piece of the body. False once the body is malformed or
    // a callback refused; later pieces are then ignored.
    bool feed(const char *data, std::size_t length);
    // Handles what is still held after the last piece. True when the body
    // was well formed up to its closing boundary and no callback refused.
    bool finish();
    // Parses a whole body held by the caller, instead of feed() and
    // finish(): nothing is copied, and each part's bytes reach `chunk` in
    // one piece pointing into `data`. True as finish() is.
    bool parseWhole(const char *data, std::size_t length);
    // Whether the body was refused for its number of parts or name bytes.
    bool overLimit() const { return m_overLimit; }

private:
    enum class State { Opening, Headers, Body, AfterBoundary, Done, Failed };

    // Runs the states over the held bytes; `last` when no more will come.
    void process(bool last);
    bool readHeaders();
    bool readBody(bool last);
    bool readAfterBoundary();
    bool deliver(std::size_t length);
    std::size_t held() const { return (m_whole ? m_wholeSize : m_buffer.size()) - m_begin; }
    const char *heldData() const { return (m_whole ? m_whole : m_buffer.data()) + m_begin; }
    void consume(std::size_t length);

    std::string m_dashBoundary;   // "--" boundary
    std::string m_delimiter;      // CRLF "--" boundary
    PartStart m_start;
    Chunk m_chunk;
    State m_state = State::Opening;
    std::string m_buffer;
    const char *m_whole = nullptr; // the caller's whole body (parseWhole), read in place of m_buffer
    std::size_t m_wholeSize = 0;
    std::size_t m_begin = 0;
    std::size_t m_searched = 0; // body bytes already known to hold no delimiter start
    std::string m_name;
    std::string m_fileName;
    std::string m_contentType;
    MultipartLimits m_limits;
    std::size_t m_parts = 0;
    std::size_t m_nameBytes = 0;
    std::size_t m_headerBytes = 0; // of the part whose header block is being read
    bool m_overLimit = false;
};

} // namespace corvida::server
