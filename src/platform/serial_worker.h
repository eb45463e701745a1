#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qm {

// One thread that runs posted closures one at a time, in the order they were posted: the home of
// one actor (for example an agent loop). Destroying it stops accepting work, lets the closures
// already posted run, and joins the thread; whoever destroys it must first make the running work
// end (cancel its token), since the join waits for it.
class SerialWorker final {
public:
    explicit SerialWorker(std::string name);
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues a closure; false (and nothing queued) once the worker is stopping. Thread-safe.
    bool post(std::function<void()> job);

    // Whether the calling thread is this worker's thread.
    bool isWorkerThread() const;

    // Stops accepting work and joins once the queue has drained; idempotent. Must not be called
    // from the worker thread itself.
    void stop();

private:
    void run();

    mutable std::mutex m_mutex; // guards m_jobs and m_stopping
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread; // last: started once the members above exist
};

} // namespace qm
