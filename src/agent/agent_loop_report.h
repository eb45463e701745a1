#pragma once

#include "agent/agent_loop.h"
#include "agent/agent_loop_delegate.h"
#include "platform/gui_executor.h"
#include "platform/logging.h"

namespace qm {

// Runs `call` with the delegate on the GUI thread and waits for it; nothing without a delegate.
// A hop that cannot run (the application quits, the loop goes away) throws GuiHopAborted, which
// ends the run.
template<class F>
void AgentLoop::report(F&& call)
{
    m_gui->call(
        [this, &call] {
            if (!m_delegate)
                return;
            try {
                call(*m_delegate);
            } catch (const std::exception& error) {
                qCWarning(lcAgentLoop) << "A session report failed:" << error.what();
            }
        },
        &m_lifetime);
}

} // namespace qm
