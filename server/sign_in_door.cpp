/*
 * Turns the caller of a sign-in into the budgets it counts against and the rank its password check
 * queues at, and records a right password. The counts live in the limiter; an object here holds
 * references to it and to the options, which must outlive it, and one fixed time. Right sign-ins
 * recorded by signedIn() feed later calls of rank().
 */
#include "server/sign_in_door.h"

#include "server/server_options.h"

namespace corvida::server {

namespace {

unsigned int clamped(std::size_t count)
{
    // A count too large for the rank stays at the maximum; wrapped round, it could become a low
    // number, which is checked first.
    return unsigned(std::min<std::size_t>(count, ~0u));
}

} // namespace

SignInDoor::SignInDoor(const ServerOptions &options, AttemptLimiter &attempts, qint64 now)
    : m_options(options), m_attempts(attempts), m_now(now)
{
}

SignInDoor::Budget SignInDoor::addressBudget(const std::string &address) const
{
    return Budget::of("sign-in address", address, m_options.maxSignInFailuresPerAddress,
                      m_options.signInFailureWindow);
}

std::vector<SignInDoor::Budget> SignInDoor::budgets(const Caller &caller) const
{
    if (caller.knownDevice) {
        // The newline keeps the parts apart: without it, account "ab" with device "c" would share
        // a key with "a" and "bc".
        return {Budget::of("sign-in device", caller.account + '\n' + caller.knownDevice->toStdString(),
                           m_options.maxSignInFailuresPerAccount, m_options.signInFailureWindow)};
    }
    // The first is the caller's own: a right password forgives it.
    return {Budget::of("sign-in account from address", caller.account + '\n' + caller.address,
                       m_options.maxSignInFailuresPerAccount, m_options.signInFailureWindow),
            addressBudget(caller.address),
            Budget::of("sign-in account", caller.account, m_options.maxAccountSignInFailures,
                       m_options.accountSignInFailureWindow)};
}

std::vector<SignInDoor::Budget> SignInDoor::paceBudgets(const Caller &caller) const
{
    std::vector<Budget> pace{Budget::of("right sign-ins of account", caller.account,
                                        m_options.maxRightSignInsPerAccount, m_options.rightSignInWindow)};
    if (caller.knownDevice) {
        pace.push_back(Budget::of("right sign-ins of device",
                                  caller.account + '\n' + caller.knownDevice->toStdString(),
                                  m_options.maxRightSignInsPerDevice, m_options.rightSignInWindow));
    }
    return pace;
}

SignInDoor::Budget SignInDoor::signedInLately(const std::string &address) const
{
    // The limit of 0 is not compared in this class: rank() only asks whether anything has settled
    // under this key.
    return Budget::of("right sign-ins from address", address, 0, m_options.signInFailureWindow);
}

SignInDoor::Rank SignInDoor::rank(const Caller &caller) const
{
    for (const Budget &pace : paceBudgets(caller)) {
        // With a limit of 6, the seventh right sign-in within the window ranks last. A negative
        // limit acts as 0, which every count reaches; cast unclamped, it would become a huge
        // number that none does.
        if (m_attempts.count(pace, m_now).settled >= std::size_t(std::max(pace.limit, 0))) {
            return {PastAPersonsPace, 0};
        }
    }
    if (caller.knownDevice) {
        return {KnownDevice, 0};
    }
    // A check of the address under way counts as one more failure: the
    // second connection of a new guesser gets no first guess's place.
    const AttemptLimiter::Count failures = m_attempts.count(addressBudget(caller.address), m_now);
    const Tier tier =
        m_attempts.count(signedInLately(caller.address), m_now).settled > 0 ? AddressSignedInLately : AnyAddress;
    // Two settled failures with three checks under way rank as 3, not 5.
    return {tier, clamped(failures.settled + (failures.unsettled > 0 ? 1 : 0))};
}

void SignInDoor::signedIn(const Caller &caller, Rank rank) const
{
    // Relies on budgets() putting the caller's own budget first. For an unknown device, the
    // failures of the address and of the account from everywhere stay, so one right password does
    // not wipe out guesses at other accounts.
    m_attempts.clear(budgets(caller).front().key);
    std::vector<Budget> counted = paceBudgets(caller);
    // A sign-in past the pace still counts towards it, so a caller that keeps up the rate stays in
    // the last tier.
    if (rank.tier != PastAPersonsPace) {
        counted.push_back(signedInLately(caller.address));
    }
    m_attempts.record(counted, m_now);
}

} // namespace corvida::server
