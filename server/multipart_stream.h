#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace httplib {
struct MultipartFormData;
} // namespace httplib

namespace corvida::server {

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

    MultipartStream(const std::string &boundary, PartStart start, Chunk chunk);

    // Takes the next piece of the body. False once the body is malformed or
    // a callback refused; later pieces are then ignored.
    bool feed(const char *data, std::size_t length);
    // Handles what is still held after the last piece. True when the body
    // was well formed up to its closing boundary and no callback refused.
    bool finish();

private:
    enum class State { Opening, Headers, Body, AfterBoundary, Done, Failed };

    // Runs the states over the held bytes; `last` when no more will come.
    void process(bool last);
    bool readHeaders();
    bool readBody(bool last);
    bool readAfterBoundary();
    bool deliver(std::size_t length);
    std::size_t held() const { return m_buffer.size() - m_begin; }
    const char *heldData() const { return m_buffer.data() + m_begin; }
    void consume(std::size_t length);

    std::string m_dashBoundary;   // "--" boundary
    std::string m_delimiter;      // CRLF "--" boundary
    PartStart m_start;
    Chunk m_chunk;
    State m_state = State::Opening;
    std::string m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_searched = 0; // body bytes already known to hold no delimiter start
    std::string m_name;
    std::string m_fileName;
    std::string m_contentType;
};

} // namespace corvida::server
