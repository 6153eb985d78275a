#pragma once

// The send path of requests that carry large bodies one way or the other.
// Qt's network manager hands an upload body to its HTTP thread 16 KiB at a
// time, each piece a round trip between two threads, and it reads an answer
// into a fresh buffer for every read of the socket, handing each across
// threads once more; a bundle of hundreds of MiB then spends most of its time
// in those hand-overs and in faulting in new memory. This path uses a
// connection of its own: the body goes out 1 MiB per file read with at most
// a few MiB queued on the socket, and a streamed answer is read from the
// socket into one buffer that is used again for every chunk.

#include "services/client/api_http_client.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace corvida {

// Whether `request` goes through sendOnOwnConnection: a multipart body (parts
// in memory too: the network manager would send its head and body in
// separate small writes, the second held back by Nagle until the server's
// delayed acknowledgement, ~40 ms a request), or a streamed answer.
bool travelsOnOwnConnection(const ApiHttpRequest &request);

// Sends `request` on a new connection (closed after the answer) whose socket
// is a child of `sockets` while it runs: aborting that socket fails the send,
// or the body stream of a streamed answer, as Cancelled when `closed()` says
// the client was closed. The time-out runs from the start until the first
// bytes are written to the open connection. A file part that cannot be
// opened fails with CorvidaError before anything is sent; failures below
// HTTP throw FirstPartyTransportError. A streamed answer's body stream keeps
// `keepAlive` (what `closed` needs) until it is dropped.
QCoro::Task<ApiHttpResponse> sendOnOwnConnection(ApiHttpRequest request, QObject *sockets,
                                                 std::chrono::milliseconds connectionTimeout,
                                                 std::function<bool()> closed, std::shared_ptr<void> keepAlive);

} // namespace corvida
