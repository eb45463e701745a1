#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qm {

// Lets one on-device generation run at a time across the process, serving waiters in the order
// they asked (a ticket queue: std::mutex alone is not fair). A release hands the gate straight to
// the next waiter without it becoming free in between. Waiting is not cancellable: a cancelled
// caller still gets its turn and must release it.
class MLXGenerationGate final {
public:
    MLXGenerationGate() = default;
    MLXGenerationGate(const MLXGenerationGate&) = delete;
    MLXGenerationGate& operator=(const MLXGenerationGate&) = delete;

    // The single gate of the process, created on first use.
    static MLXGenerationGate& shared();

    // Blocks until the caller holds the gate.
    void acquire();
    // Passes the gate on (to the next waiter, or frees it). Called once by every holder.
    void release();

    bool isBusy() const;
    int waiterCount() const;

    // Holds the gate for its lifetime.
    class Hold final {
    public:
        explicit Hold(MLXGenerationGate& gate) : m_gate(&gate) { m_gate->acquire(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { m_gate->release(); }

    private:
        MLXGenerationGate* m_gate;
    };

private:
    mutable std::mutex m_mutex;      // guards the counters below
    std::condition_variable m_turn;
    std::uint64_t m_nextTicket = 0;  // handed to the next acquire()
    std::uint64_t m_serving = 0;     // the ticket that holds (or may take) the gate
};

} // namespace qm
