#pragma once

// What the application's coroutines wait for from the outside world (a
// network client's requests, an LLM call) and how to cut it short. At the
// application's end, once its pages have gone, nobody wants the answers any
// more: cutOutsideWaits() cuts every registered wait, so the coroutines
// waiting on them fail at once and end while the event loop can still run
// them, and the services they hold are freed before main returns, network
// managers and their threads with them. A server that stopped answering
// would otherwise hold them for as long as its time-outs.
//
//   m_cut = OutsideWaitCut([this] { close(); });    // in the constructor
//   if (outsideWaitsCut()) { fail at once }         // before a new wait

#include <QCoroTask>
#include <QtGlobal>

#include <chrono>
#include <functional>

namespace corvida {

class OutsideWaitCut {
public:
    OutsideWaitCut() = default;
    // Registers `cut`, which cutOutsideWaits() calls on the UI thread.
    explicit OutsideWaitCut(std::function<void()> cut);
    ~OutsideWaitCut();
    OutsideWaitCut(OutsideWaitCut &&other) noexcept;
    OutsideWaitCut &operator=(OutsideWaitCut &&other) noexcept;
    OutsideWaitCut(const OutsideWaitCut &) = delete;
    OutsideWaitCut &operator=(const OutsideWaitCut &) = delete;

    // Whether it holds a registered cut.
    bool registered() const { return m_id != 0; }

private:
    quint64 m_id = 0;
};

// Calls every registered cut once (a cut may end others: each is looked up
// again before it is called) and marks the outside waits as cut for good.
void cutOutsideWaits();

// Whether the waits have been cut: a wait started afterwards fails at once.
bool outsideWaitsCut();

// Waits `duration` (a pause before asking a busy server again), ending early
// when the waits are cut: nobody wants the next try's answer then. Ends at
// once once they have been cut. On the UI thread.
QCoro::Task<void> pauseUnlessCut(std::chrono::milliseconds duration);

} // namespace corvida
