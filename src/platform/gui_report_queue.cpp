#include "platform/gui_report_queue.h"

#include "platform/logging.h"

#include <QMetaObject>

#include <chrono>
#include <deque>
#include <mutex>

namespace qm {

namespace {

// How long one run of posted reports may hold the GUI thread before it lets other events in.
constexpr auto kSlice = std::chrono::milliseconds(4);

} // namespace

struct GuiReportQueue::State {
    CancellationToken lifetime;
    std::mutex mutex;                         // guards reports and scheduled
    std::deque<std::function<void()>> reports;
    bool scheduled = false;                   // a run is queued on the GUI thread or running
    bool running = false;                     // GUI thread only

    bool dropping(const GuiExecutor& gui) const { return lifetime.isCancelled() || gui.isShutDown(); }

    // The next report, or none when the queue is empty (and then no run is scheduled any more).
    std::function<void()> take()
    {
        std::lock_guard lock(mutex);
        if (reports.empty()) {
            scheduled = false;
            return {};
        }
        std::function<void()> report = std::move(reports.front());
        reports.pop_front();
        return report;
    }

    static void runOne(const std::function<void()>& report)
    {
        try {
            report();
        } catch (const std::exception& error) {
            qCWarning(lcAgentLoop) << "A report to the GUI thread failed:" << error.what();
        }
    }

    // Runs queued reports for one slice, then lets other events in before it goes on.
    static void runSlice(const std::shared_ptr<State>& state, GuiExecutor* gui)
    {
        if (state->running)
            return; // a report opened an event loop: the outer run goes on in order
        state->running = true;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const std::function<void()> report = state->take();
            if (!report)
                break;
            if (!state->dropping(*gui))
                runOne(report);
            if (std::chrono::steady_clock::now() - start < kSlice)
                continue;
            std::lock_guard lock(state->mutex);
            if (state->reports.empty()) {
                state->scheduled = false;
            } else {
                QMetaObject::invokeMethod(
                    gui, [state, gui] { runSlice(state, gui); }, Qt::QueuedConnection);
            }
            break;
        }
        state->running = false;
    }
};

GuiReportQueue::GuiReportQueue(std::shared_ptr<GuiExecutor> gui, CancellationToken lifetime)
    : m_gui(std::move(gui))
    , m_lifetime(std::move(lifetime))
    , m_state(std::make_shared<State>())
{
    m_state->lifetime = m_lifetime;
}

GuiReportQueue::~GuiReportQueue()
{
    std::lock_guard lock(m_state->mutex);
    m_state->reports.clear();
}

void GuiReportQueue::post(std::function<void()> report)
{
    if (m_state->dropping(*m_gui))
        throw GuiHopAborted();
    bool schedule = false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->reports.push_back(std::move(report));
        schedule = !std::exchange(m_state->scheduled, true);
    }
    if (schedule) {
        QMetaObject::invokeMethod(
            m_gui.get(), [state = m_state, gui = m_gui.get()] { State::runSlice(state, gui); }, Qt::QueuedConnection);
    }
}

void GuiReportQueue::runQueued()
{
    // Runs on the GUI thread inside call(), so the executor is alive and not shut down.
    for (;;) {
        std::function<void()> report;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->reports.empty())
                return; // a scheduled run finds nothing and clears the flag
            report = std::move(m_state->reports.front());
            m_state->reports.pop_front();
        }
        State::runOne(report);
    }
}

} // namespace qm
