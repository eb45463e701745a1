#pragma once

#include "platform/cancellation.h"
#include "platform/gui_executor.h"

#include <functional>
#include <memory>
#include <utility>

namespace qm {

// Reports from one worker thread to the GUI thread, run there in exactly the order they were
// made. post() queues a report and returns at once, so a busy GUI thread never slows the worker;
// call() runs one on the GUI thread and waits for its result, after every report posted before
// it. Posted reports run in slices of a few milliseconds, so a flood of them leaves the window
// responsive, and many of them cost one wake-up of the GUI thread rather than one each.
//
// Once `lifetime` is cancelled or the executor has shut down, queued reports are dropped and
// post() and call() throw GuiHopAborted. Destroy the queue on the GUI thread.
class GuiReportQueue final {
public:
    GuiReportQueue(std::shared_ptr<GuiExecutor> gui, CancellationToken lifetime);
    ~GuiReportQueue();
    GuiReportQueue(const GuiReportQueue&) = delete;
    GuiReportQueue& operator=(const GuiReportQueue&) = delete;

    // Queues `report` to run on the GUI thread after every report made before it. Thread-safe.
    void post(std::function<void()> report);

    // Runs `fn` on the GUI thread once every report posted before has run, and returns its result
    // (or rethrows its exception). Thread-safe.
    template<class F>
    auto call(F&& fn) -> std::invoke_result_t<F>
    {
        return m_gui->call(
            [this, &fn]() -> std::invoke_result_t<F> {
                runQueued();
                return fn();
            },
            &m_lifetime);
    }

private:
    struct State;
    void runQueued();

    std::shared_ptr<GuiExecutor> m_gui;
    CancellationToken m_lifetime;
    std::shared_ptr<State> m_state; // shared with the GUI thread's pending run
};

} // namespace qm
