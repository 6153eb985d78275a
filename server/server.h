#pragma once

#include "server/router.h"
#include "server/server_options.h"

#include <atomic>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

namespace corvida::server {

class ServerContext;
class ServerDatabase;

// The first-party server: HTTP(S) with JSON bodies over cpp-httplib, whose
// worker threads run the handlers, and an SQLite file in the data folder.
//
//   Server server(options);
//   server.router().get("/api/extra", {Role::Admin}, handler); // optional, before start()
//   const int port = server.start();
//   ...
//   server.stop();
class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Every family's routes are registered by the constructor; more may be
    // added until start().
    Router &router() { return m_router; }
    ServerDatabase &database() { return *m_database; }
    ServerContext &context() { return *m_context; }

    // Creates the data folder, opens the database, binds and starts serving
    // on a thread of its own. Returns the port (a free one when the options
    // ask for 0). Throws CorvidaError when anything fails.
    int start();
    int port() const { return m_port; }
    // Stops accepting and closes the idle connections; the requests under
    // way get ServerOptions::stopGrace to finish, then what is left of them
    // is cut off (an upload still arriving is not stored). Returns once every
    // thread of the server has ended: within the grace and a moment.
    void stop();
    // Ends the grace of a stop at once (an operator's second Ctrl-C): what is
    // still under way is cut off now, as at the grace's end; a stop asked
    // later has no grace. Any thread may call it, during stop() too.
    void cutStopShort();

private:
    ServerOptions m_options;
    std::unique_ptr<ServerDatabase> m_database;
    std::unique_ptr<ServerContext> m_context;
    Router m_router;
    std::unique_ptr<httplib::Server> m_http;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_stopCutShort{false};
};

// The worker pool's size: the options' count, or one for the machine.
unsigned int workerThreadCount(const ServerOptions &options);

// Threads the server keeps beside the workers for requests that wait for a
// password check (four for each worker): each holds its thread while it
// waits, and a class signing in together must neither take the threads
// everyone else needs nor be turned away while its checks drain in time.
unsigned int passwordCheckThreadCount(const ServerOptions &options);

// Loopback addresses may serve plain HTTP; any other needs TLS.
bool isLoopbackAddress(const std::string &address);

} // namespace corvida::server
