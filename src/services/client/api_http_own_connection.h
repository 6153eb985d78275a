#pragma once

// The send path of requests that carry files. Qt's network manager hands an
// upload body to its HTTP thread 16 KiB at a time, each piece a round trip
// between two threads; a bundle of hundreds of MiB then spends most of its
// time in those hand-overs. This path writes the body on a connection of its
// own, 1 MiB per file read, with at most a few MiB queued on the socket.

#include "services/client/api_http_client.h"

#include <QObject>

#include <chrono>
#include <functional>

namespace corvida {

// Whether `request` goes through sendFileUpload: a multipart body (parts in
// memory too: the network manager would send its head and body in separate
// small writes, the second held back by Nagle until the server's delayed
// acknowledgement, ~40 ms a request) and an answer read whole.
bool isFileUpload(const ApiHttpRequest &request);

// Sends `request` on a new connection (closed after the answer) whose socket
// is a child of `sockets` while it runs: aborting that socket fails the send,
// as Cancelled when `closed()` says the client was closed. The time-out runs
// from the start until the first bytes are written to the open connection.
// A file part that cannot be opened fails with CorvidaError before anything
// is sent; failures below HTTP throw FirstPartyTransportError.
QCoro::Task<ApiHttpResponse> sendFileUpload(ApiHttpRequest request, QObject *sockets,
                                            std::chrono::milliseconds connectionTimeout,
                                            std::function<bool()> closed);

} // namespace corvida
