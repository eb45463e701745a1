#pragma once

#include "agent/agent_loop.h"
#include "agent/agent_loop_delegate.h"
#include "platform/gui_executor.h"
#include "platform/logging.h"

namespace qm {

// Runs `call` with the delegate on the GUI thread and waits for it, after every report posted
// before; nothing without a delegate. A hop that cannot run (the application quits, the loop goes
// away) throws GuiHopAborted, which ends the run.
template<class F>
void AgentLoop::report(F&& call)
{
    m_reports.call([this, &call] {
        if (!m_delegate)
            return;
        try {
            call(*m_delegate);
        } catch (const std::exception& error) {
            qCWarning(lcAgentLoop) << "A session report failed:" << error.what();
        }
    });
}

// Posts `call` with the delegate to the GUI thread without waiting. It is dropped when the run is
// stopped before it runs, so nothing streams into the session after a stop.
template<class F>
void AgentLoop::forward(const CancellationToken& cancel, F call)
{
    m_reports.post([this, cancel, call = std::move(call)] {
        if (cancel.isCancelled() || !m_delegate)
            return;
        call(*m_delegate);
    });
}

} // namespace qm
