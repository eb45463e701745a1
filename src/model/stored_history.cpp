/*
 * Decodes stored rows into messages on the calling thread plus helpers, which claim row indices
 * from one shared counter. Results land in slots matching the row index, so order survives
 * whichever thread finishes first. Cancellation or an exception ends the work by moving the
 * counter to the end.
 */
#include "model/stored_history.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm {

namespace {

// Fewer rows than this per thread are not worth a thread.
constexpr qsizetype kRowsPerThread = 64;
constexpr qsizetype kMaxThreads = 8;

} // namespace

double HistoryProgress::fraction() const
{
    const qsizetype total = expected;
    if (total <= 0)
        return 0;
    // With 200 rows expected, 100 read and 50 decoded, this is 150 / 400 = 0.375. The clamp covers
    // more rows arriving than were expected.
    return std::clamp(double(read + decoded) / double(2 * total), 0.0, 1.0);
}

QList<Message> toMessages(QList<QMMessage> rows, HistoryProgress* progress)
{
    const qsizetype count = rows.size();
    QMMessage* const data = rows.data();
    std::vector<std::optional<Message>> decoded(static_cast<size_t>(count));
    std::atomic<qsizetype> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    // Rows are taken one at a time, so a few very large ones do not leave one thread all the work.
    const auto work = [&] {
        try {
            for (qsizetype i = next++; i < count; i = next++) {
                if (progress && progress->cancelled) {
                    next = count;
                    return;
                }
                decoded[static_cast<size_t>(i)] = data[i].toMessage();
                data[i].contentJSON = QByteArray();
                if (progress)
                    ++progress->decoded;
            }
        } catch (...) {
            next = count;
            const std::lock_guard lock(failureMutex);
            if (!failure)
                failure = std::current_exception();
        }
    };
    const qsizetype hardware = std::max<qsizetype>(1, std::thread::hardware_concurrency());
    // The count includes the caller: with 8 cores, 100 rows give 1 thread (no helper), 200 give 3,
    // and 1000 give 15, capped to 8.
    const qsizetype threads = std::clamp<qsizetype>(count / kRowsPerThread, 1, std::min(hardware, kMaxThreads));
    {
        std::vector<std::jthread> helpers;
        for (qsizetype t = 1; t < threads; ++t)
            helpers.emplace_back(work);
        // Leaving this scope joins the helpers, so `failure` and `decoded` can be read below
        // without the lock.
        work();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (progress && progress->cancelled)
        return {};

    QList<Message> messages;
    messages.reserve(count);
    for (std::optional<Message>& message : decoded) {
        if (message)
            messages.append(std::move(*message));
    }
    return messages;
}

} // namespace qm
