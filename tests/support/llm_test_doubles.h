#pragma once

// In-memory stand-ins for what LlmService needs of its neighbours (settings,
// API keys, call records, LLM log), and a helper that builds the service
// over them. Pair with test::FakeLlmProvider for the provider itself.

#include "llm/llm_hash.h"
#include "llm/llm_service.h"
#include "common/reasoning_effort.h"

#include <QMap>

#include <algorithm>
#include <chrono>
#include <functional>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvida::test {

class FakeLlmSettings : public LlmSettingsSource {
public:
    LlmSettings settings;
    // A copy on purpose: QCoro 0.8 moves from a non-const lvalue given to co_return.
    QCoro::Task<LlmSettings> loadLlmSettings() override { co_return LlmSettings(settings); }
};

class FakeApiKeys : public ApiKeySource {
public:
    QMap<QString, QString> keys; // base URL exactly as the settings hold it -> key
    QCoro::Task<std::optional<QString>> readApiKeyForBaseUrl(QString baseUrl) override
    {
        if (keys.contains(baseUrl)) {
            co_return keys.value(baseUrl);
        }
        co_return std::nullopt;
    }
};

class FakeLlmCallStore : public LlmCallStore {
public:
    std::vector<LlmCallRecord> records;
    // When set, insert fails with this state error (no active log key, say).
    std::optional<QString> insertFailure;

    QCoro::Task<std::optional<RecordedLlmCall>> findByHash(QString callHash) override
    {
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->callHash == callHash) {
                co_return RecordedLlmCall{it->responseText};
            }
        }
        co_return std::nullopt;
    }
    QCoro::Task<qint64> insert(LlmCallRecord record) override
    {
        if (insertFailure) {
            throw StateError(*insertFailure);
        }
        records.push_back(std::move(record));
        co_return static_cast<qint64>(records.size());
    }
};

class FakeLlmLog : public LlmLogSink {
public:
    std::vector<LlmLogRecord> entries;
    // When set, every append fails with this state error.
    std::optional<QString> failure;
    QCoro::Task<void> appendEntry(LlmLogRecord entry) override
    {
        if (failure) {
            throw StateError(*failure);
        }
        entries.push_back(std::move(entry));
        co_return;
    }
};

// Timers that fire only when the test says so.
class ManualLlmTimers {
public:
    struct Started {
        std::chrono::milliseconds delay;
        std::function<void()> onTimeout;
        bool active = true;
    };

    LlmServiceTimers timers()
    {
        return {.startTimer = [this](std::chrono::milliseconds delay,
                                     std::function<void()> onTimeout) -> std::unique_ptr<LlmTimer> {
            m_started.push_back(std::make_shared<Started>(Started{delay, std::move(onTimeout)}));
            return std::make_unique<Handle>(m_started.back());
        }};
    }
    // Every timer started so far, by its delay, in order.
    std::vector<std::chrono::milliseconds> delays() const
    {
        std::vector<std::chrono::milliseconds> all;
        for (const auto &timer : m_started) {
            all.push_back(timer->delay);
        }
        return all;
    }
    // Running timers of that delay.
    int pending(std::chrono::milliseconds delay) const
    {
        return int(std::count_if(m_started.begin(), m_started.end(),
                                 [delay](const auto &timer) { return timer->active && timer->delay == delay; }));
    }
    // Fires the running timers of that delay; returns how many fired.
    int fire(std::chrono::milliseconds delay)
    {
        int fired = 0;
        const auto started = m_started;
        for (const auto &timer : started) {
            if (timer->active && timer->delay == delay) {
                timer->active = false;
                ++fired;
                timer->onTimeout();
            }
        }
        return fired;
    }

private:
    struct Handle : LlmTimer {
        explicit Handle(std::shared_ptr<Started> started) : started(std::move(started)) {}
        ~Handle() override { started->active = false; }
        std::shared_ptr<Started> started;
    };
    std::vector<std::shared_ptr<Started>> m_started;
};

// The four doubles and a service over them.
struct LlmServiceDoubles {
    std::shared_ptr<FakeLlmSettings> settings = std::make_shared<FakeLlmSettings>();
    std::shared_ptr<FakeApiKeys> apiKeys = std::make_shared<FakeApiKeys>();
    std::shared_ptr<FakeLlmCallStore> calls = std::make_shared<FakeLlmCallStore>();
    std::shared_ptr<FakeLlmLog> log = std::make_shared<FakeLlmLog>();

    LlmService makeService(HttpClientFactory factory = defaultHttpClientFactory(), LlmServiceTimers timers = {}) const
    {
        return LlmService(settings, apiKeys, calls, log, std::move(factory), std::move(timers));
    }

    // The hash a call with these settings and this prompt gets.
    QString callHashFor(const QString &model, const QString &promptName, const QString &renderedPrompt) const;
};

inline QString LlmServiceDoubles::callHashFor(const QString &model, const QString &promptName,
                                              const QString &renderedPrompt) const
{
    return LlmHash::compute({.baseUrl = settings->settings.baseUrl,
                             .model = model,
                             .promptName = promptName,
                             .reasoningEffort = ReasoningEffort::normalize(settings->settings.reasoningEffort),
                             .renderedPrompt = renderedPrompt});
}

} // namespace corvida::test
