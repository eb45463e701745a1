#pragma once

#include "platform/cancellation.h"

#include <QByteArray>
#include <QFuture>
#include <QNetworkRequest>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QNetworkAccessManager;
class QObject;
class QThread;

namespace qm {

// Why a transfer ended without its whole answer.
struct NetworkFailure {
    enum class Kind {
        timedOut,  // no data for longer than the request's idle timeout
        cancelled, // the caller's token fired, or the network thread stopped
        transport, // refused connection, broken transfer, unresolvable host, ...
    };
    Kind kind = Kind::transport;
    QString message;
};

// One HTTP request as the network thread sends it.
struct NetworkRequest {
    QNetworkRequest request;
    QByteArray method = "GET";
    QByteArray body;
    // The transfer fails with `timedOut` after this long without any data moving.
    std::chrono::milliseconds idleTimeout{60000};
    // When set, the transfer fails with `timedOut` once it has run this long, however steadily
    // data comes (a server that sends its answer a byte at a time).
    std::optional<std::chrono::milliseconds> deadline;
    // fetch() only: a body that grows past this fails the transfer (a server that never stops
    // sending would otherwise fill memory).
    qint64 maxBodyBytes = qint64(64) << 20;
    // A plain-HTTP request is sent and read by PlainHttpReply instead of Qt's HTTP code, so a body
    // cut before its announced end fails instead of passing for a complete one.
    bool strictHttp = false;
};

// The answer to a request whose body is read whole.
struct HttpResponse {
    std::optional<int> status;             // none when no HTTP response arrived
    QByteArray body;
    std::optional<NetworkFailure> failure; // none when the body arrived completely
};

// Receives the answer of a streamed request, piece by piece. Every call runs on the network thread.
class NetworkStreamHandler {
public:
    virtual ~NetworkStreamHandler() = default;
    // The response head arrived with its HTTP status. Returning false aborts the transfer without
    // reading the body; onEnd is not called then.
    virtual bool onResponse(int status) = 0;
    // The next bytes of the body. Returning false aborts the transfer; onEnd is not called then.
    virtual bool onData(const QByteArray& bytes) = 0;
    // The transfer ended: without failure when the body arrived completely. Called at most once.
    virtual void onEnd(const std::optional<NetworkFailure>& failure) = 0;
};

// A dedicated thread with its own event loop and the one QNetworkAccessManager that lives on it.
// All network work runs there; the public methods are thread-safe and never block on the network.
// Must not be destroyed from its own thread.
class NetworkThread final {
public:
    NetworkThread();
    // Aborts every transfer still running (their handlers see `cancelled`), then joins the thread.
    ~NetworkThread();

    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // The process-wide network thread, started on first use and stopped when the application
    // object goes away.
    static std::shared_ptr<NetworkThread> shared();

    // Runs `work` on the network thread, after the work posted before it. Dropped once stopping.
    void post(std::function<void(QNetworkAccessManager&)> work);

    // Sends a request and reads its whole answer. Any HTTP status counts as a response; the
    // future always finishes (with a failure when the transfer broke, timed out or was cancelled).
    QFuture<HttpResponse> fetch(NetworkRequest request, CancellationToken cancel = {});

    // Sends a request and tells whether an HTTP response head arrives: true as soon as it does,
    // whatever the status, false when the transfer fails first. The body is never read, so a
    // server that sends it slowly or without end answers at once.
    QFuture<bool> answers(NetworkRequest request, CancellationToken cancel = {});

    // Sends a request and hands its answer to `handler` as it arrives. Cancelling the token
    // aborts the transfer (the handler then sees `cancelled`).
    void openStream(NetworkRequest request, std::shared_ptr<NetworkStreamHandler> handler,
                    CancellationToken cancel = {});

private:
    struct Transfers;

    // Queues `work` unless the thread is stopping; false when it was dropped.
    bool tryPost(std::function<void(QNetworkAccessManager&)> work);

    std::unique_ptr<QThread> m_thread;
    QObject* m_context = nullptr;                      // lives on m_thread; deleted there
    QNetworkAccessManager* m_manager = nullptr;        // child of m_context; used on m_thread only
    std::shared_ptr<Transfers> m_transfers;            // running transfers; used on m_thread only
    std::mutex m_postMutex;                            // orders post() against stopping
    bool m_stopping = false;                           // guarded by m_postMutex
};

} // namespace qm
