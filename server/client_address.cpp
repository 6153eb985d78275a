#include "server/client_address.h"

#include <httplib.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace corvida::server {

namespace {

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool isPort(std::string_view text)
{
    return !text.empty() && text.size() <= 5
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of "host", "host:port", "[host]" or "[host]:port"; empty when malformed.
std::string_view hostOf(std::string_view text)
{
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !(rest.starts_with(':') && isPort(rest.substr(1)))) {
            return {};
        }
        return text.substr(1, close - 1);
    }
    // One colon: IPv4 with a port. More are an IPv6 address, which carries
    // a port only in brackets.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        return isPort(text.substr(colon + 1)) ? text.substr(0, colon) : std::string_view();
    }
    return text;
}

} // namespace

bool isIpAddress(const std::string &text)
{
    in6_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<std::string> canonicalAddress(std::string_view text)
{
    const std::string host(hostOf(trimmed(text)));
    std::array<char, INET6_ADDRSTRLEN> written{};
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return std::string(inet_ntop(AF_INET, &v4, written.data(), socklen_t(written.size())));
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        return std::nullopt;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::copy_n(&v6.s6_addr[12], 4, reinterpret_cast<unsigned char *>(&v4.s_addr));
        return std::string(inet_ntop(AF_INET, &v4, written.data(), socklen_t(written.size())));
    }
    return std::string(inet_ntop(AF_INET6, &v6, written.data(), socklen_t(written.size())));
}

std::string countedAddress(const std::string &canonical)
{
    in6_addr v6{};
    if (canonical.find(':') == std::string::npos || inet_pton(AF_INET6, canonical.c_str(), &v6) != 1) {
        return canonical;
    }
    std::fill(&v6.s6_addr[8], &v6.s6_addr[16], 0);
    std::array<char, INET6_ADDRSTRLEN> written{};
    return std::string(inet_ntop(AF_INET6, &v6, written.data(), socklen_t(written.size()))) + "/64";
}

bool isTrustedProxy(const std::string &peer, const std::vector<std::string> &trustedProxies)
{
    const std::optional<std::string> canonical = canonicalAddress(peer);
    return canonical && std::any_of(trustedProxies.begin(), trustedProxies.end(), [&](const std::string &proxy) {
               return canonicalAddress(proxy) == canonical;
           });
}

std::string clientAddress(const httplib::Request &raw, const std::vector<std::string> &trustedProxies)
{
    std::string client = canonicalAddress(raw.remote_addr).value_or(raw.remote_addr);
    // Several headers read as one list, in their order.
    for (std::size_t header = raw.get_header_value_count("X-Forwarded-For"); header-- > 0;) {
        const std::string value = raw.get_header_value("X-Forwarded-For", header);
        std::string_view list = value;
        for (;;) {
            if (!isTrustedProxy(client, trustedProxies)) {
                return client;
            }
            const std::size_t comma = list.rfind(',');
            const std::string_view entry = comma == std::string_view::npos ? list : list.substr(comma + 1);
            std::optional<std::string> forwarded = canonicalAddress(entry);
            if (!forwarded) {
                return client; // the named proxy that added it counts
            }
            client = *std::move(forwarded);
            if (comma == std::string_view::npos) {
                break;
            }
            list = list.substr(0, comma);
        }
    }
    return client;
}

} // namespace corvida::server
