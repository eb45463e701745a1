/*
 * Queues closures and runs them on one thread: post() appends under the mutex, and run() takes
 * from the front but calls each job with the mutex released, so a job may itself post. stop()
 * raises a flag and wakes the loop, which ends once the queue is empty.
 */
#include "platform/serial_worker.h"
#include "platform/logging.h"

#include <pthread.h>

#include <exception>

namespace qm {

SerialWorker::SerialWorker(std::string name)
    : m_thread([this] { run(); })
{
    // Linux limits thread names to 15 characters.
    pthread_setname_np(m_thread.native_handle(), name.substr(0, 15).c_str());
}

SerialWorker::~SerialWorker()
{
    stop();
}

bool SerialWorker::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

bool SerialWorker::isWorkerThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialWorker::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // After a first join the thread is no longer joinable, so a repeated call skips this.
    if (m_thread.joinable() && !isWorkerThread())
        m_thread.join();
}

void SerialWorker::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // An exception that left the thread's function would end the process through
        // std::terminate.
        try {
            job();
        } catch (const std::exception& error) {
            qCWarning(lcApp) << "Unhandled error in a worker job:" << error.what();
        } catch (...) {
            qCWarning(lcApp) << "Unhandled error in a worker job";
        }
    }
}

} // namespace qm
