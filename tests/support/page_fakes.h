#pragma once

// Stand-ins for what pages take from the platform (PageEnvironment):
// timers fired by advancing a hand-driven clock, a lifecycle set by hand and
// a folder dialog that answers from a script.
//
//   test::ManualPageTimers timers;
//   timers.advance(std::chrono::seconds(60));   // fires what falls due, in time order

#include "ui/widgets/page_environment.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace corvida::test {

class ManualPageTimers : public PageTimers {
public:
    std::unique_ptr<PageTimer> start(std::chrono::milliseconds interval, bool periodic,
                                     std::function<void()> onTimeout) override;

    // Moves the clock on, firing every live timer that falls due on the
    // way, earliest first (a periodic one as often as it falls due).
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const override { return m_now; }
    // The live timers of that kind.
    int liveCount(bool periodic) const;
    // When the earliest live timer of that kind falls due, if any.
    std::optional<std::chrono::milliseconds> nextDue(bool periodic) const;

    static constexpr bool kPeriodic = true;
    static constexpr bool kOneShot = false;

private:
    struct Entry {
        std::chrono::milliseconds interval{};
        std::chrono::milliseconds due{};
        bool periodic = false;
        std::function<void()> onTimeout;
        bool live = true;
    };
    class Handle;

    std::chrono::milliseconds m_now{0};
    std::vector<std::shared_ptr<Entry>> m_entries;
};

class FakeAppLifecycle : public AppLifecycle {
public:
    AppLifecycleState state() const override { return m_state; }
    // Changes the state and tells the listeners (also when it is unchanged).
    void set(AppLifecycleState state);

private:
    AppLifecycleState m_state = AppLifecycleState::Active;
};

class FakeFolderPicker : public FolderPicker {
public:
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *context, QString title, QString startFolder) override;
    QCoro::Task<std::optional<QString>> pickSaveFile(QWidget *context, QString title, QString suggestedName) override;
    QCoro::Task<std::optional<QString>> pickOpenFile(QWidget *context, QString title) override;

    // The next dialogs' answers, folder and file dialogs alike, in order
    // (none: cancelled); without one the dialog is cancelled.
    void enqueue(std::optional<QString> folder) { m_answers.push_back(std::move(folder)); }
    const std::vector<QString> &titles() const { return m_titles; }
    // The names the save-file dialogs suggested.
    const std::vector<QString> &suggestedNames() const { return m_suggestedNames; }

private:
    std::deque<std::optional<QString>> m_answers;
    std::vector<QString> m_titles;
    std::vector<QString> m_suggestedNames;

    std::optional<QString> answer(const QString &title);
};

} // namespace corvida::test
