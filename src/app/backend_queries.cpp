/*
 * Starts a backend's query and hands its outcome to a plain callback. Both public functions start
 * the query inside a try and pass the future to whenFinished(); valueOf() then logs a failure or
 * missing result and reduces it to an empty optional, which the availability check turns into
 * false.
 */
#include "app/backend_queries.h"

#include "backends/model_backend.h"
#include "platform/logging.h"

#include <exception>

namespace qm {

namespace {

// The future's value, or none when it failed or holds none.
template<class T>
std::optional<T> valueOf(QFuture<T> future, const char* what)
{
    try {
        future.waitForFinished(); // finished already; rethrows a stored failure
        // A canceled future can be finished without a result, and result() must not be called on
        // it then.
        if (future.resultCount() > 0)
            return future.result();
        qCWarning(lcApp) << what << "gave no result";
    } catch (const std::exception& error) {
        qCWarning(lcApp).noquote() << what << "failed:" << error.what();
    } catch (...) {
        qCWarning(lcApp) << what << "failed";
    }
    return std::nullopt;
}

template<class T>
void whenFinished(QFuture<T> future, QObject* context, std::function<void(QFuture<T>)> done)
{
    // Here the callback runs before the caller gets control back, so callers must set the state it
    // relies on first.
    if (future.isFinished()) {
        done(future);
        return;
    }
    // The continuation takes the future and not its value, so it also runs after a failure, which
    // valueOf() can then log.
    future.then(context, [done = std::move(done)](QFuture<T> finished) { done(finished); });
}

} // namespace

void listModelsThen(ModelBackend& backend, QObject* context, std::function<void(std::optional<QList<ModelInfo>>)> done)
{
    QFuture<QList<ModelInfo>> future;
    try {
        future = backend.listModels();
    } catch (const std::exception& error) {
        qCWarning(lcApp).noquote() << "The model listing of" << backend.id() << "could not start:" << error.what();
        done(std::nullopt);
        return;
    }
    whenFinished<QList<ModelInfo>>(future, context, [done = std::move(done)](QFuture<QList<ModelInfo>> finished) {
        done(valueOf(finished, "A model listing"));
    });
}

void checkAvailableThen(ModelBackend& backend, QObject* context, std::function<void(bool)> done)
{
    QFuture<bool> future;
    try {
        future = backend.isAvailable();
    } catch (const std::exception& error) {
        qCWarning(lcApp).noquote() << "The availability check of" << backend.id() << "could not start:" << error.what();
        done(false);
        return;
    }
    whenFinished<bool>(future, context, [done = std::move(done)](QFuture<bool> finished) {
        done(valueOf(finished, "An availability check").value_or(false));
    });
}

} // namespace qm
