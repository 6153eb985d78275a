#pragma once

// Sign-ins over connections of their own, as a plain client sends them and
// as the app does: a 429 or 503 with Retry-After is sent again after its
// pause plus jitter while the pauses fit in the app's bound of two minutes
// (the rules of sendWaitingOutBusyServer, over a raw socket, so that a test
// can be many clients behind a proxy).

#include "common/json.h"
#include "raw_client.h"

#include <chrono>
#include <functional>
#include <latch>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace corvida::test {

struct SignIn {
    std::string username;
    std::string password;
    std::string deviceKey{};        // empty: none, a device the server has not seen
    const char *from = "127.0.0.1"; // the connection's local address (a proxy's, when it is named)
    std::string forwardedFor{};     // X-Forwarded-For, when not empty
};

struct SignInAnswer {
    int status = 0;       // 0: no answer within the quiet time
    qint64 retryAfter = 0; // seconds; 0 when none
};

inline SignInAnswer sendSignIn(int port, const SignIn &signIn, int quietSeconds = 90)
{
    Json body{{"username", signIn.username}, {"password", signIn.password}};
    if (!signIn.deviceKey.empty()) {
        body["device_key"] = signIn.deviceKey;
    }
    const std::string text = body.dump();
    RawClient client(port, signIn.from, quietSeconds);
    client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                + (signIn.forwardedFor.empty() ? std::string() : "X-Forwarded-For: " + signIn.forwardedFor + "\r\n")
                + "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n"
                + text);
    const std::string received = client.readToEnd();
    SignInAnswer answer;
    if (received.rfind("HTTP/1.1 ", 0) != 0) {
        return answer;
    }
    answer.status = std::stoi(received.substr(9, 3));
    static const std::regex retryAfter("\r\nRetry-After: *([0-9]+)", std::regex::icase);
    std::smatch match;
    const std::string headers = received.substr(0, received.find("\r\n\r\n"));
    if (std::regex_search(headers, match, retryAfter)) {
        answer.retryAfter = std::stoll(match[1].str());
    }
    return answer;
}

// How a sign-in the app makes went.
struct AppSignIn {
    SignInAnswer last;                  // the answer the app is left with
    std::vector<SignInAnswer> refusals; // the busy refusals it waited out
    std::chrono::milliseconds took{0};
};

inline AppSignIn signInAsTheApp(int port, const SignIn &signIn,
                                std::chrono::milliseconds bound = std::chrono::minutes(2))
{
    thread_local std::mt19937 random(std::random_device{}());
    const auto started = std::chrono::steady_clock::now();
    AppSignIn result;
    std::chrono::milliseconds waited{0};
    for (;;) {
        result.last = sendSignIn(port, signIn);
        const bool busy = (result.last.status == 429 || result.last.status == 503) && result.last.retryAfter > 0;
        if (busy) {
            const std::chrono::milliseconds asked = std::chrono::seconds(result.last.retryAfter);
            const qint64 spread = std::max<qint64>(asked.count() / 2, 500);
            const std::chrono::milliseconds pause =
                asked + std::chrono::milliseconds(std::uniform_int_distribution<qint64>(0, spread)(random));
            if (waited + pause <= bound) {
                result.refusals.push_back(result.last);
                waited += pause;
                std::this_thread::sleep_for(pause);
                continue;
            }
        }
        result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        return result;
    }
}

// Runs `count` callers at one instant, each on a thread of its own, and
// returns their results in order.
template <typename Result>
std::vector<Result> atOneInstant(int count, const std::function<Result(int)> &caller)
{
    std::vector<Result> results(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    std::latch start(count);
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[std::size_t(i)] = caller(i);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    return results;
}

} // namespace corvida::test
