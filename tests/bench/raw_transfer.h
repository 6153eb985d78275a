#pragma once

// The baseline of the transfer benchmarks: the same bytes POSTed to and
// fetched back from a bare cpp-httplib server on loopback, one request each
// way, with the server's socket options (no-delay).

#include <httplib.h>

#include <QByteArray>
#include <QElapsedTimer>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace corvida::test {

class RawTransferServer {
public:
    RawTransferServer()
    {
        m_server.set_tcp_nodelay(true);
        m_server.Post("/raw", [this](const httplib::Request &request, httplib::Response &response) {
            std::lock_guard lock(m_mutex);
            m_held = request.body;
            response.status = 204;
        });
        m_server.Get("/raw", [this](const httplib::Request &, httplib::Response &response) {
            std::lock_guard lock(m_mutex);
            response.set_content(m_held, "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }
    }
    ~RawTransferServer()
    {
        m_server.stop();
        m_thread.join();
    }
    RawTransferServer(const RawTransferServer &) = delete;
    RawTransferServer &operator=(const RawTransferServer &) = delete;

    // The best of `runs` round trips (POST then GET) of `bytes`, in ms.
    double bestRoundTripMs(const QByteArray &bytes, int runs = 3)
    {
        const std::string body = bytes.toStdString();
        double best = std::numeric_limits<double>::max();
        for (int run = 0; run < runs; ++run) {
            httplib::Client client("127.0.0.1", m_port);
            client.set_tcp_nodelay(true);
            QElapsedTimer timer;
            timer.start();
            const auto posted = client.Post("/raw", body, "application/octet-stream");
            const auto fetched = client.Get("/raw");
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            if (!posted || !fetched || fetched->body.size() != body.size()) {
                return std::numeric_limits<double>::quiet_NaN();
            }
            best = std::min(best, ms);
        }
        return best;
    }

    // The best of `runs` GETs of `bytes` held by the server, in ms.
    double bestFetchMs(const QByteArray &bytes, int runs = 5)
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = bytes.toStdString();
        }
        httplib::Client client("127.0.0.1", m_port);
        client.set_tcp_nodelay(true);
        double best = std::numeric_limits<double>::max();
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer timer;
            timer.start();
            const auto fetched = client.Get("/raw");
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            if (!fetched || fetched->body.size() != std::size_t(bytes.size())) {
                return std::numeric_limits<double>::quiet_NaN();
            }
            best = std::min(best, ms);
        }
        return best;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_held;
    int m_port = 0;
};

} // namespace corvida::test
