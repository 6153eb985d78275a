#pragma once

// Where a request comes from, for the limits counted per address. Behind
// the operator's reverse proxy every connection has the proxy's address;
// the client's is then the one the proxy added to X-Forwarded-For.

#include <string>
#include <vector>

namespace httplib {
struct Request;
}

namespace corvida::server {

// Whether `text` is an IPv4 or IPv6 address as inet_pton reads it.
bool isIpAddress(const std::string &text);

// Whether `peer` is one of the operator's named proxies.
bool isTrustedProxy(const std::string &peer, const std::vector<std::string> &trustedProxies);

// The request's client: the connection's peer, or, when that is a trusted
// proxy, the right-most address of X-Forwarded-For (the one that proxy
// added; the ones before it are whatever the client wrote). A header
// missing or not ending in an address leaves the proxy's own.
std::string clientAddress(const httplib::Request &raw, const std::vector<std::string> &trustedProxies);

} // namespace corvida::server
