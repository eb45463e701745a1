#pragma once

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace qm {

// Runs `work` on `pool` and hands its result back through a future. An exception thrown by the
// work ends the future with that exception, so continuations see a failure, never a missing value.
template <typename Work>
QFuture<std::invoke_result_t<Work>> runInBackground(QThreadPool& pool, Work work)
{
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    pool.start([promise, work = std::move(work)]() mutable {
        try {
            promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// Hands the result of `future` to `take` on `context`'s thread, always from its event loop and
// never inside this call. A plain then(context, ...) runs at once when the work has already
// ended, which can be before the caller has stored what the result belongs to. The returned
// future still fails with the work, for onFailed().
template <typename T, typename Take>
QFuture<void> thenLater(QFuture<T> future, QObject* context, Take take)
{
    return future.then(context, [context, take = std::move(take)](T result) mutable {
        QMetaObject::invokeMethod(
            context, [take = std::move(take), result = std::move(result)]() mutable { take(std::move(result)); },
            Qt::QueuedConnection);
    });
}

} // namespace qm
