/*
 * Gives each caller a numbered ticket and lets it through once the serving number reaches it, so
 * each acquire() needs exactly one release().
 */
#include "backends/embedded/generation_gate.h"

namespace qm {

MLXGenerationGate& MLXGenerationGate::shared()
{
    static MLXGenerationGate gate;
    return gate;
}

void MLXGenerationGate::acquire()
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_nextTicket++;
    m_turn.wait(lock, [&] { return m_serving == ticket; });
}

void MLXGenerationGate::release()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_serving < m_nextTicket)
            ++m_serving;
    }
    // All waiters share one condition variable; waking just one could pick a ticket whose turn has
    // not come.
    m_turn.notify_all();
}

bool MLXGenerationGate::isBusy() const
{
    std::lock_guard lock(m_mutex);
    return m_serving < m_nextTicket;
}

int MLXGenerationGate::waiterCount() const
{
    std::lock_guard lock(m_mutex);
    const std::uint64_t holders = m_serving < m_nextTicket ? 1 : 0;
    return static_cast<int>(m_nextTicket - m_serving - holders);
}

} // namespace qm
