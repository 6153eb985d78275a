#pragma once

#include "server/attempt_limiter.h"
#include "server/bounded_pool.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace corvida::server {

struct ServerOptions;

// The rules of the sign-in door, in one place: what a sign-in counts
// against, when a key is locked out, and whose password is checked first
// while many wait.
//
// Locked out: only wrong passwords that were checked count (the budgets
// below, the limits the options'). A sign-in from a device the account
// knows counts against that device alone; any other against the account
// from its address, its address for all accounts, and the account from
// everywhere. A sign-in the server was too busy to check, or whose
// password was right, counts nothing: it never brings anyone nearer a
// lock-out, and its answer is a busy one (503 with the queue's drain time).
//
// Order: the checks queue by rank (lower first), and within a rank
// addresses take turns, one check each:
//   1. a device the account knows;
//   2. an address with right sign-ins lately (within the failure window),
//      fewer checked failures first, as in 3;
//   3. any other address, fewer checked failures first (a check under way
//      counting as one): a new address's first guess comes before a known
//      guesser's next, but after every sign-in of a school whose students
//      got in lately, whatever typos it made;
//   4. right passwords of a device or an account that signs in more often
//      than a person does (`maxRightSignInsPerDevice`,
//      `maxRightSignInsPerAccount`): they wait behind everyone, never locked
//      out, and earn their address no place in 2.
class SignInDoor {
public:
    using Budget = AttemptLimiter::Budget;
    using Rank = BoundedPool::Rank;

    struct Caller {
        std::string account;                // the normalised user name
        std::string address;                // the counted address
        std::optional<QString> knownDevice; // its device key, when the account knows it
    };

    SignInDoor(const ServerOptions &options, AttemptLimiter &attempts, qint64 now);

    // The failures of an address for all accounts.
    Budget addressBudget(const std::string &address) const;
    // What a wrong password of `caller` counts against.
    std::vector<Budget> budgets(const Caller &caller) const;
    // Where the check of `caller`'s password queues.
    Rank rank(const Caller &caller) const;
    // The password of `caller`, checked at `rank`, was right: its own slips
    // are forgiven, and the sign-in is counted towards its pace and its
    // address's good name.
    void signedIn(const Caller &caller, Rank rank) const;

private:
    enum Tier : unsigned int { KnownDevice, AddressSignedInLately, AnyAddress, PastAPersonsPace };

    std::vector<Budget> paceBudgets(const Caller &caller) const;
    Budget signedInLately(const std::string &address) const;

    const ServerOptions &m_options;
    AttemptLimiter &m_attempts;
    qint64 m_now;
};

} // namespace corvida::server
