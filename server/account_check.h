#pragma once

#include "server/account.h"
#include "server/roles.h"

namespace corvida::server {

class Request;

// The one account check: the request's "Authorization: Bearer <token>"
// must name a live access token (401 when missing, unknown or expired), and
// the account's role must be one the endpoint admits (403 otherwise,
// pending and rejected teachers included). A live token stamps its device's
// last-seen time. The router runs it for every
// authenticated route; handlers receive the account through the request.
Account requireAccount(const Request &request, const Roles &roles);

} // namespace corvida::server
