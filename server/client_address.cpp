#include "server/client_address.h"

#include <httplib.h>

#include <arpa/inet.h>

#include <algorithm>

namespace corvida::server {

bool isIpAddress(const std::string &text)
{
    in6_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool isTrustedProxy(const std::string &peer, const std::vector<std::string> &trustedProxies)
{
    return std::find(trustedProxies.begin(), trustedProxies.end(), peer) != trustedProxies.end();
}

std::string clientAddress(const httplib::Request &raw, const std::vector<std::string> &trustedProxies)
{
    const std::size_t headers = raw.get_header_value_count("X-Forwarded-For");
    if (headers == 0 || !isTrustedProxy(raw.remote_addr, trustedProxies)) {
        return raw.remote_addr;
    }
    // A proxy appends to the last of the headers.
    const std::string list = raw.get_header_value("X-Forwarded-For", headers - 1);
    const std::size_t comma = list.rfind(',');
    std::string last = comma == std::string::npos ? list : list.substr(comma + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    last.erase(last.begin(), std::find_if_not(last.begin(), last.end(), blank));
    last.erase(std::find_if_not(last.rbegin(), last.rend(), blank).base(), last.end());
    return isIpAddress(last) ? last : raw.remote_addr;
}

} // namespace corvida::server
