#pragma once

#include "platform/cancellation.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace qm {

// One value handed from any thread to a thread that waits for it. Keep it in a shared_ptr when
// the giver may come late (after the waiter gave up).
template<class T>
class Handoff final {
public:
    // Delivers the value; false when one was delivered already.
    bool put(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_value)
                return false;
            m_value.emplace(std::move(value));
        }
        m_changed.notify_all();
        return true;
    }

    // Waits for the value; none when `cancel` is cancelled first.
    std::optional<T> wait(const CancellationToken& cancel)
    {
        auto wake = cancel.onCancel([this] {
            { std::lock_guard lock(m_mutex); }
            m_changed.notify_all();
        });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_value.has_value() || cancel.isCancelled(); });
        return m_value;
    }

private:
    std::mutex m_mutex; // guards m_value
    std::condition_variable m_changed;
    std::optional<T> m_value;
};

} // namespace qm
