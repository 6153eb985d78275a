#include "common/outside_waits.h"

#include <QCoroTimer>
#include <QTimer>

#include <map>
#include <utility>
#include <vector>

namespace corvida {

namespace {

// The UI thread's alone, as the coroutines whose waits they cut.
struct Registry {
    quint64 lastId = 0;
    bool cut = false;
    std::map<quint64, std::function<void()>> cuts;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

OutsideWaitCut::OutsideWaitCut(std::function<void()> cut) : m_id(++registry().lastId)
{
    registry().cuts.emplace(m_id, std::move(cut));
}

OutsideWaitCut::~OutsideWaitCut()
{
    if (m_id != 0) {
        registry().cuts.erase(m_id);
    }
}

OutsideWaitCut::OutsideWaitCut(OutsideWaitCut &&other) noexcept : m_id(std::exchange(other.m_id, 0)) {}

OutsideWaitCut &OutsideWaitCut::operator=(OutsideWaitCut &&other) noexcept
{
    if (this != &other) {
        if (m_id != 0) {
            registry().cuts.erase(m_id);
        }
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void cutOutsideWaits()
{
    Registry &known = registry();
    known.cut = true;
    std::vector<quint64> ids;
    ids.reserve(known.cuts.size());
    for (const auto &[id, cut] : known.cuts) {
        ids.push_back(id);
    }
    for (const quint64 id : ids) {
        const auto it = known.cuts.find(id);
        if (it == known.cuts.end()) {
            continue;
        }
        // Called from a copy: the cut may end its own registration.
        const std::function<void()> cut = it->second;
        cut();
    }
}

bool outsideWaitsCut()
{
    return registry().cut;
}

QCoro::Task<void> pauseUnlessCut(std::chrono::milliseconds duration)
{
    if (outsideWaitsCut()) {
        co_return;
    }
    QTimer timer;
    timer.setSingleShot(true);
    // Ends the pause from the event loop, not from inside the cut.
    const OutsideWaitCut cut([&timer] { timer.start(0); });
    timer.start(duration);
    QCoro::Task<void> waiting = qCoro(timer).waitForTimeout();
    co_await std::move(waiting);
}

} // namespace corvida
