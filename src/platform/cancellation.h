#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace qm {

// Thrown by a blocking wait that ended because its run was cancelled.
class CancelledError : public std::runtime_error {
public:
    CancelledError()
        : std::runtime_error("cancelled")
    {
    }
};

// A cancellation token shared by everything that works for one run. Copies share one state.
// Cancelling is one-way and thread-safe; callbacks registered with onCancel() run once, on the
// cancelling thread (or at once when the token is already cancelled), so they can wake waits,
// abort replies or end child processes.
class CancellationToken final {
public:
    CancellationToken();

    void cancel() const;
    bool isCancelled() const;

    // Registers a callback; the returned registration removes it when destroyed.
    class Registration;
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

class CancellationToken::Registration final {
public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

private:
    friend class CancellationToken;
    Registration(std::weak_ptr<State> state, std::uint64_t id);
    void reset();

    std::weak_ptr<State> m_state;
    std::uint64_t m_id = 0;
};

} // namespace qm
