#pragma once

#include "platform/cancellation.h"

#include <QObject>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qm {

// Thrown by a GUI-thread hop that could not run: the application is quitting, or the caller's
// lifetime token was cancelled before the closure ran.
class GuiHopAborted : public std::runtime_error {
public:
    GuiHopAborted()
        : std::runtime_error("the GUI thread is no longer available")
    {
    }
};

// Runs closures on the GUI thread for worker threads and waits for their results. Hops from one
// worker run one after another in the order they were made (queued events are delivered in order).
// Called on the GUI thread itself, a hop runs the closure at once, so it never deadlocks.
// Create it on the GUI thread and keep it (shared_ptr) while workers may hop; it shuts down
// by itself when the application is about to quit.
class GuiExecutor final : public QObject {
    Q_OBJECT
public:
    explicit GuiExecutor(QObject* parent = nullptr);
    ~GuiExecutor() override;

    // Runs `fn` on the GUI thread and returns its result (or rethrows its exception). Throws
    // GuiHopAborted when the executor has shut down, or when `lifetime` is cancelled before the
    // closure started; a closure that already runs is waited for only while neither happens.
    // Thread-safe.
    template<class F>
    auto call(F&& fn, const CancellationToken* lifetime = nullptr) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        if (isGuiThread()) {
            if (isShutDown())
                throw GuiHopAborted();
            return fn();
        }
        auto slot = std::make_shared<Slot<R>>();
        auto task = [slot, fn = std::forward<F>(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    slot->value.emplace(true);
                } else {
                    slot->value.emplace(fn());
                }
            } catch (...) {
                slot->error = std::current_exception();
            }
        };
        runAndWait(slot, std::move(task), lifetime);
        if (slot->error)
            std::rethrow_exception(slot->error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*slot->value);
    }

    // Fails every waiting hop and every later one; idempotent, any thread.
    void shutdown();
    bool isShutDown() const;

    // Whether the calling thread is the one this executor lives on.
    bool isGuiThread() const;

private:
    // What a waiting worker and the GUI thread share for one hop.
    struct SlotBase {
        bool started = false;  // guarded by GuiExecutor::m_mutex
        bool finished = false; // guarded by GuiExecutor::m_mutex
        bool aborted = false;  // guarded by GuiExecutor::m_mutex
        std::exception_ptr error;
        virtual ~SlotBase() = default;
    };
    template<class R>
    struct Slot : SlotBase {
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    };

    void runAndWait(const std::shared_ptr<SlotBase>& slot, std::function<void()> task,
                    const CancellationToken* lifetime);

    mutable std::mutex m_mutex;       // guards m_shutDown, m_waiting and every slot's flags
    std::condition_variable m_changed;
    bool m_shutDown = false;
    std::set<std::shared_ptr<SlotBase>> m_waiting;
};

} // namespace qm
