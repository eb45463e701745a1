#include "platform/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qm {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;                                        // guards the members below
    std::condition_variable callbackDone;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t nextId = 1;
    std::uint64_t runningId = 0;                             // the callback cancel() is running
    std::thread::id runningThread;
};

CancellationToken::CancellationToken()
    : m_state(std::make_shared<State>())
{
}

void CancellationToken::cancel() const
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->cancelled.exchange(true))
        return;
    // One callback at a time, outside the lock; a registration destroyed meanwhile waits for
    // its running callback to return, so a callback never outlives what it refers to.
    while (!m_state->callbacks.empty()) {
        auto node = m_state->callbacks.extract(m_state->callbacks.begin());
        m_state->runningId = node.key();
        m_state->runningThread = std::this_thread::get_id();
        lock.unlock();
        node.mapped()();
        lock.lock();
        m_state->runningId = 0;
        m_state->callbackDone.notify_all();
    }
}

bool CancellationToken::isCancelled() const
{
    return m_state->cancelled.load();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled.load()) {
            const std::uint64_t id = m_state->nextId++;
            m_state->callbacks.emplace(id, std::move(callback));
            return Registration(m_state, id);
        }
    }
    callback();
    return {};
}

CancellationToken::Registration::Registration(std::weak_ptr<State> state, std::uint64_t id)
    : m_state(std::move(state))
    , m_id(id)
{
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(std::exchange(other.m_id, 0))
{
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration()
{
    reset();
}

void CancellationToken::Registration::reset()
{
    if (auto state = m_state.lock(); state && m_id != 0) {
        std::unique_lock lock(state->mutex);
        state->callbacks.erase(m_id);
        state->callbackDone.wait(lock, [&] {
            return state->runningId != m_id || state->runningThread == std::this_thread::get_id();
        });
    }
    m_state.reset();
    m_id = 0;
}

} // namespace qm
