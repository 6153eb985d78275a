#pragma once

// Where a request comes from, for the limits counted per address. Behind
// the operator's reverse proxies every connection has a proxy's address;
// the client's is then the one the proxies added to X-Forwarded-For.
//
// One address has many spellings ("2001:db8::1", "2001:DB8:0:0:0:0:0:1";
// "::ffff:6.6.6.6" for 6.6.6.6 on a dual-stack socket), and a proxy may
// write a port with it ("7.7.7.7:1234", "[2001:db8::1]:443"). Limits count
// addresses in one canonical form, so that no spelling is a budget of its
// own and a proxy that writes ports does not put every client in one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
}

namespace corvida::server {

// Whether `text` is an IPv4 or IPv6 address as inet_pton reads it.
bool isIpAddress(const std::string &text);

// The address `text` names, in canonical form: IPv4 dotted, IPv6 as
// inet_ntop writes it (lower case, the longest zero run shortened), an IPv4
// address mapped into IPv6 as plain IPv4. Blanks around it, brackets around
// IPv6 and a port after either are read past. None when it is no address.
std::optional<std::string> canonicalAddress(std::string_view text);

// The client a limit counts for a canonical address: an IPv4 address
// itself, an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one
// network's hosts take any address of their /64 and would otherwise each
// be a budget of their own. Anything else is returned as it is.
std::string countedAddress(const std::string &canonical);

// Whether `peer` is one of the operator's named proxies, in any spelling.
bool isTrustedProxy(const std::string &peer, const std::vector<std::string> &trustedProxies);

// The request's client, in canonical form: the connection's peer, or, when
// that is a named proxy, the address X-Forwarded-For names before it,
// walked from the right past every named proxy (a chain of them each add
// the address they were reached from; the entries left of the first one no
// named proxy added are whatever the client wrote). An entry that names no
// address stops the walk at the proxy that added it.
std::string clientAddress(const httplib::Request &raw, const std::vector<std::string> &trustedProxies);

} // namespace corvida::server
