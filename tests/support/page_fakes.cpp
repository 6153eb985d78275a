#include "support/page_fakes.h"

#include <algorithm>

namespace corvida::test {

class ManualPageTimers::Handle final : public PageTimer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
    ~Handle() override { m_entry->live = false; }

private:
    std::shared_ptr<Entry> m_entry;
};

std::unique_ptr<PageTimer> ManualPageTimers::start(std::chrono::milliseconds interval, bool periodic,
                                                   std::function<void()> onTimeout)
{
    auto entry = std::make_shared<Entry>();
    entry->interval = interval;
    entry->due = m_now + interval;
    entry->periodic = periodic;
    entry->onTimeout = std::move(onTimeout);
    m_entries.push_back(entry);
    return std::make_unique<Handle>(entry);
}

void ManualPageTimers::advance(std::chrono::milliseconds by)
{
    const std::chrono::milliseconds end = m_now + by;
    for (;;) {
        std::erase_if(m_entries, [](const std::shared_ptr<Entry> &entry) { return !entry->live; });
        std::shared_ptr<Entry> next;
        for (const auto &entry : m_entries) {
            if (entry->due <= end && (!next || entry->due < next->due)) {
                next = entry;
            }
        }
        if (!next) {
            break;
        }
        m_now = next->due;
        if (next->periodic) {
            next->due += std::max(next->interval, std::chrono::milliseconds(1));
        } else {
            next->live = false;
        }
        // A copy: the callback may drop the timer that runs it.
        std::function<void()> callback = next->onTimeout;
        callback();
    }
    m_now = end;
}

int ManualPageTimers::liveCount(bool periodic) const
{
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(), [periodic](const auto &entry) {
        return entry->live && entry->periodic == periodic;
    }));
}

std::optional<std::chrono::milliseconds> ManualPageTimers::nextDue(bool periodic) const
{
    std::optional<std::chrono::milliseconds> due;
    for (const auto &entry : m_entries) {
        if (entry->live && entry->periodic == periodic && (!due || entry->due < *due)) {
            due = entry->due;
        }
    }
    return due;
}

void FakeAppLifecycle::set(AppLifecycleState state)
{
    m_state = state;
    emit stateChanged(state);
}

std::optional<QString> FakeFolderPicker::answer(const QString &title)
{
    m_titles.push_back(title);
    std::optional<QString> next;
    if (!m_answers.empty()) {
        next = m_answers.front();
        m_answers.pop_front();
    }
    return next;
}

QCoro::Task<std::optional<QString>> FakeFolderPicker::pickFolder(QWidget *, QString title, QString)
{
    co_return answer(title);
}

QCoro::Task<std::optional<QString>> FakeFolderPicker::pickSaveFile(QWidget *, QString title, QString suggestedName)
{
    m_suggestedNames.push_back(suggestedName);
    co_return answer(title);
}

QCoro::Task<std::optional<QString>> FakeFolderPicker::pickOpenFile(QWidget *, QString title)
{
    co_return answer(title);
}

} // namespace corvida::test
