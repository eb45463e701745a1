#pragma once

#include "platform/cancellation.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

// An unbounded, thread-safe channel from one producer to one reader.
// The producer sends values and then finishes or fails; the reader takes values in order with a
// blocking next() that wakes on a value, on the end, and on cancellation of the reader's token.
// When the reader closes the channel early (or its ChannelReader goes away), the producer's
// termination callback runs once so it can stop producing; later sends are dropped.
template<class T>
class Channel final {
public:
    enum class Poll { value, empty, ended };

    // Producer side. -------------------------------------------------------------------------

    // Queues a value; false when the reader has closed the channel or the channel has ended.
    bool send(T value)
    {
        std::function<void()> notify;
        {
            std::lock_guard lock(m_mutex);
            if (m_closedByReader || m_finished)
                return false;
            m_values.push_back(std::move(value));
            notify = m_readyNotifier;
        }
        m_ready.notify_all();
        if (notify)
            notify();
        return true;
    }

    // Takes back the newest value not read yet, when at least `backlog` values wait unread. A
    // producer whose every value holds all the ones before it can then send a fuller one in its
    // place, so a reader that falls far behind is not left with a pile of outdated values.
    std::optional<T> takeBackNewest(std::size_t backlog)
    {
        std::lock_guard lock(m_mutex);
        if (m_values.empty() || m_values.size() < backlog)
            return std::nullopt;
        std::optional<T> newest(std::move(m_values.back()));
        m_values.pop_back();
        return newest;
    }

    // Ends the channel normally after the queued values.
    void finish() { end(nullptr); }
    // Ends the channel with an error, delivered to the reader after the queued values.
    void fail(std::exception_ptr error) { end(std::move(error)); }

    // Runs once when the reader closes the channel before it ended (at once if it already did).
    void setOnTermination(std::function<void()> callback)
    {
        bool runNow = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_closedByReader && !m_terminationRan) {
                m_terminationRan = true;
                runNow = true;
            } else {
                m_onTermination = std::move(callback);
            }
        }
        if (runNow && callback)
            callback();
    }

    bool isClosedByReader() const
    {
        std::lock_guard lock(m_mutex);
        return m_closedByReader;
    }

    // Reader side. ---------------------------------------------------------------------------

    // The next value, or none at the normal end. Rethrows the producer's error at a failed end;
    // throws CancelledError when the token is cancelled while waiting or before.
    std::optional<T> next(const CancellationToken& cancel)
    {
        auto wake = cancel.onCancel([this] {
            { std::lock_guard lock(m_mutex); }
            m_ready.notify_all();
        });
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_values.empty() || m_finished || cancel.isCancelled(); });
        if (cancel.isCancelled())
            throw CancelledError();
        return takeLocked();
    }

    // Non-blocking: a value if one is queued. `ended` once the channel finished and is drained
    // (a failure is rethrown then).
    Poll poll(std::optional<T>& out)
    {
        std::lock_guard lock(m_mutex);
        if (!m_values.empty()) {
            out = std::move(m_values.front());
            m_values.pop_front();
            return Poll::value;
        }
        if (!m_finished)
            return Poll::empty;
        if (m_error)
            std::rethrow_exception(m_error);
        return Poll::ended;
    }

    // Called on the producer's thread after each value and at the end: lets a reader on an event
    // loop schedule a drain with poll() instead of blocking.
    void setReadyNotifier(std::function<void()> notifier)
    {
        std::lock_guard lock(m_mutex);
        m_readyNotifier = std::move(notifier);
    }

    // The reader stops reading: queued values are dropped and the producer is told to stop.
    void close()
    {
        std::function<void()> termination;
        {
            std::lock_guard lock(m_mutex);
            if (m_closedByReader)
                return;
            m_closedByReader = true;
            m_values.clear();
            if (!m_finished && !m_terminationRan) {
                m_terminationRan = true;
                termination = std::move(m_onTermination);
            }
        }
        m_ready.notify_all();
        if (termination)
            termination();
    }

private:
    void end(std::exception_ptr error)
    {
        std::function<void()> notify;
        {
            std::lock_guard lock(m_mutex);
            if (m_finished)
                return;
            m_finished = true;
            m_error = std::move(error);
            notify = m_readyNotifier;
        }
        m_ready.notify_all();
        if (notify)
            notify();
    }

    std::optional<T> takeLocked()
    {
        if (!m_values.empty()) {
            std::optional<T> value(std::move(m_values.front()));
            m_values.pop_front();
            return value;
        }
        if (m_error)
            std::rethrow_exception(m_error);
        return std::nullopt;
    }

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_ready;
    std::deque<T> m_values;
    bool m_finished = false;
    bool m_closedByReader = false;
    bool m_terminationRan = false;
    std::exception_ptr m_error;
    std::function<void()> m_onTermination;
    std::function<void()> m_readyNotifier;
};

// The reader's handle on a channel: closing it (or destroying it) tells the producer to stop.
template<class T>
class ChannelReader final {
public:
    ChannelReader() = default;
    explicit ChannelReader(std::shared_ptr<Channel<T>> channel)
        : m_channel(std::move(channel))
    {
    }
    ChannelReader(ChannelReader&&) noexcept = default;
    ChannelReader& operator=(ChannelReader&& other) noexcept
    {
        if (this != &other) {
            close();
            m_channel = std::move(other.m_channel);
        }
        return *this;
    }
    ChannelReader(const ChannelReader&) = delete;
    ChannelReader& operator=(const ChannelReader&) = delete;
    ~ChannelReader() { close(); }

    std::optional<T> next(const CancellationToken& cancel) { return m_channel->next(cancel); }
    typename Channel<T>::Poll poll(std::optional<T>& out) { return m_channel->poll(out); }
    void setReadyNotifier(std::function<void()> notifier) { m_channel->setReadyNotifier(std::move(notifier)); }
    void close()
    {
        if (m_channel)
            m_channel->close();
    }
    bool isValid() const { return m_channel != nullptr; }

private:
    std::shared_ptr<Channel<T>> m_channel;
};

// A new channel and its reader; the producer keeps the shared pointer.
template<class T>
std::pair<std::shared_ptr<Channel<T>>, ChannelReader<T>> makeChannel()
{
    auto channel = std::make_shared<Channel<T>>();
    return {channel, ChannelReader<T>(channel)};
}

} // namespace qm
