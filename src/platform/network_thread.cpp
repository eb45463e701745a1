#include "platform/network_thread.h"

#include "platform/http_body_decoder.h"
#include "platform/logging.h"
#include "platform/plain_http_reply.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <QTimer>
#include <QCoreApplication>

#include <algorithm>
#include <iterator>
#include <set>

namespace qm {

namespace {

// One running transfer. Lives on the network thread; its reply's connections keep it alive.
struct Transfer {
    std::shared_ptr<NetworkStreamHandler> handler;
    QPointer<QNetworkReply> reply;
    QTimer* idleTimer = nullptr; // child of reply
    std::chrono::milliseconds idleTimeout{0};
    QTimer* deadlineTimer = nullptr; // child of reply; only with a deadline
    std::chrono::milliseconds deadline{0};
    bool isHead = false;
    std::unique_ptr<HttpBodyDecoder> body;    // made with the answer's head
    std::optional<NetworkFailure> bodyFailure; // the body cannot be read, or is not whole
    bool pastDeadline = false;
    bool reportedResponse = false;
    bool stopped = false;   // the handler asked to stop; it hears nothing more
    bool ended = false;
    bool timedOut = false;
    bool cancelled = false;
    CancellationToken::Registration cancelRegistration;
};

// Qt reports an answered HTTP error status (404, 500, ...) as a reply error too; those are
// responses, not transport failures.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
}

std::optional<int> httpStatus(const QNetworkReply& reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// The head of a redirect that the network layer follows by itself: not the answer.
bool isFollowedRedirect(const QNetworkReply& reply, int status)
{
    static constexpr int kFollowed[] = {301, 302, 303, 305, 307, 308};
    if (std::find(std::begin(kFollowed), std::end(kFollowed), status) == std::end(kFollowed) ||
        reply.rawHeader("Location").isEmpty())
        return false;
    const QVariant policy = reply.request().attribute(QNetworkRequest::RedirectPolicyAttribute);
    const int effective = policy.isValid()  ? policy.toInt()
                          : reply.manager() ? int(reply.manager()->redirectPolicy())
                                            : int(QNetworkRequest::ManualRedirectPolicy);
    return effective != QNetworkRequest::ManualRedirectPolicy;
}

QString secondsText(std::chrono::milliseconds duration)
{
    const QString number = QString::number(static_cast<double>(duration.count()) / 1000.0);
    return duration == std::chrono::seconds(1) ? number + QStringLiteral(" second") : number + QStringLiteral(" seconds");
}

NetworkFailure cancelledFailure()
{
    return {NetworkFailure::Kind::cancelled, QStringLiteral("The request was cancelled.")};
}

std::optional<NetworkFailure> failureOf(const Transfer& transfer)
{
    if (transfer.bodyFailure)
        return transfer.bodyFailure;
    if (transfer.pastDeadline) {
        return NetworkFailure{NetworkFailure::Kind::timedOut,
                              QStringLiteral("The server did not send its whole answer within %1.")
                                  .arg(secondsText(transfer.deadline))};
    }
    if (transfer.timedOut) {
        return NetworkFailure{NetworkFailure::Kind::timedOut,
                              QStringLiteral("The server sent no data for %1.")
                                  .arg(secondsText(transfer.idleTimeout))};
    }
    if (transfer.cancelled)
        return cancelledFailure();
    const QNetworkReply::NetworkError error = transfer.reply->error();
    if (error == QNetworkReply::NoError)
        return std::nullopt;
    // An answered error status is a response; under a success status an error is a broken transfer.
    if (const std::optional<int> status = httpStatus(*transfer.reply); status && *status >= 400 && isHttpStatusError(error))
        return std::nullopt;
    if (error == QNetworkReply::OperationCanceledError)
        return cancelledFailure();
    return NetworkFailure{NetworkFailure::Kind::transport, transfer.reply->errorString()};
}

// Tells the handler about the response head once; false when it asked to stop.
bool reportResponse(Transfer& transfer)
{
    if (transfer.stopped)
        return false;
    if (transfer.reportedResponse)
        return true;
    const std::optional<int> status = httpStatus(*transfer.reply);
    if (!status || isFollowedRedirect(*transfer.reply, *status))
        return true;
    transfer.reportedResponse = true;
    const bool hasBody = !transfer.isHead && *status != 204 && *status != 304 && *status >= 200;
    transfer.body = std::make_unique<HttpBodyDecoder>(transfer.reply->rawHeader("Content-Encoding"),
                                                      transfer.reply->rawHeader("Content-Length"), hasBody);
    if (!transfer.handler->onResponse(*status))
        transfer.stopped = true;
    return !transfer.stopped;
}

void deliverData(Transfer& transfer)
{
    if (!reportResponse(transfer))
        return;
    const QByteArray packed = transfer.reply->readAll();
    if (const std::optional<int> status = httpStatus(*transfer.reply);
        status && isFollowedRedirect(*transfer.reply, *status))
        return; // the body of a redirect
    if (packed.isEmpty() || transfer.bodyFailure || !transfer.body)
        return;
    HttpBodyDecoder::Result data = transfer.body->feed(packed);
    if (data.error) {
        transfer.bodyFailure = NetworkFailure{NetworkFailure::Kind::transport, *data.error};
        return;
    }
    if (!data.bytes.isEmpty() && !transfer.handler->onData(data.bytes))
        transfer.stopped = true;
}

// A body Qt took for complete may still be cut: a packed stream without its end, fewer bytes than
// the announced length.
void checkBodyEnd(Transfer& transfer)
{
    if (transfer.stopped || transfer.bodyFailure || !transfer.body || failureOf(transfer))
        return;
    if (const std::optional<QString> error = transfer.body->finish())
        transfer.bodyFailure = NetworkFailure{NetworkFailure::Kind::transport, *error};
}

// A reply that finished, or already holds an error (it finishes by itself), is left alone: Qt
// reports a second error on it as an internal problem.
void abortTransfer(Transfer& transfer)
{
    if (transfer.reply && !transfer.ended && !transfer.reply->isFinished() &&
        transfer.reply->error() == QNetworkReply::NoError)
        transfer.reply->abort();
}

QNetworkReply* sendRequest(QNetworkAccessManager& manager, const NetworkRequest& request)
{
    QNetworkRequest head = request.request;
    // Asking for packed bodies ourselves keeps Qt from unpacking them: HttpBodyDecoder does, and
    // sees a packed stream that stops short, which Qt passes as complete.
    if (!head.hasRawHeader("Accept-Encoding"))
        head.setRawHeader("Accept-Encoding", "gzip, deflate");
    if (request.strictHttp && head.url().scheme() == QLatin1String("http")) {
        const auto operation = request.method == "GET"    ? QNetworkAccessManager::GetOperation
                               : request.method == "HEAD" ? QNetworkAccessManager::HeadOperation
                               : request.method == "POST" ? QNetworkAccessManager::PostOperation
                                                          : QNetworkAccessManager::CustomOperation;
        return new PlainHttpReply(operation, head, request.method, request.body, &manager);
    }
    if (request.method == "GET" && request.body.isEmpty())
        return manager.get(head);
    if (request.method == "HEAD")
        return manager.head(head);
    if (request.method == "POST")
        return manager.post(head, request.body);
    return manager.sendCustomRequest(head, request.method, request.body);
}

// Collects a whole answer for fetch().
class CollectingHandler final : public NetworkStreamHandler {
public:
    explicit CollectingHandler(qint64 maxBodyBytes)
        : m_maxBodyBytes(maxBodyBytes)
    {
        m_promise.start();
    }
    QFuture<HttpResponse> future() { return m_promise.future(); }

    bool onResponse(int status) override
    {
        m_response.status = status;
        return true;
    }
    bool onData(const QByteArray& bytes) override
    {
        if (m_response.body.size() + bytes.size() > m_maxBodyBytes) {
            // Stopping here means onEnd never comes: the answer is given now.
            m_response.body.clear();
            onEnd(NetworkFailure{NetworkFailure::Kind::transport,
                                 QStringLiteral("The server's answer is larger than %1 MB.").arg(m_maxBodyBytes >> 20)});
            return false;
        }
        m_response.body += bytes;
        return true;
    }
    void onEnd(const std::optional<NetworkFailure>& failure) override
    {
        m_response.failure = failure;
        m_promise.addResult(m_response);
        m_promise.finish();
    }

private:
    const qint64 m_maxBodyBytes;
    QPromise<HttpResponse> m_promise;
    HttpResponse m_response;
};

// Settles answers(): true at the response head (then stops the transfer), false at a failed end.
class ResponseHeadHandler final : public NetworkStreamHandler {
public:
    ResponseHeadHandler() { m_promise.start(); }
    QFuture<bool> future() { return m_promise.future(); }

    bool onResponse(int) override
    {
        settle(true);
        return false;
    }
    bool onData(const QByteArray&) override { return false; }
    void onEnd(const std::optional<NetworkFailure>&) override { settle(false); }

private:
    // The transfer stopped at the head still ends: only the first outcome counts.
    void settle(bool answered)
    {
        if (m_settled)
            return;
        m_settled = true;
        m_promise.addResult(answered);
        m_promise.finish();
    }

    QPromise<bool> m_promise;
    bool m_settled = false;
};

std::mutex g_sharedMutex;
std::shared_ptr<NetworkThread> g_shared; // guarded by g_sharedMutex

} // namespace

struct NetworkThread::Transfers {
    std::set<std::shared_ptr<Transfer>> live;

    void finish(const std::shared_ptr<Transfer>& transfer)
    {
        if (transfer->ended)
            return;
        if (!transfer->stopped && !transfer->timedOut && !transfer->cancelled && !transfer->pastDeadline)
            deliverData(*transfer);
        checkBodyEnd(*transfer);
        transfer->ended = true;
        transfer->idleTimer->stop();
        if (transfer->deadlineTimer)
            transfer->deadlineTimer->stop();
        transfer->cancelRegistration = {};
        live.erase(transfer);
        if (!transfer->stopped)
            transfer->handler->onEnd(failureOf(*transfer));
        transfer->reply->deleteLater();
    }
};

NetworkThread::NetworkThread()
    : m_thread(std::make_unique<QThread>())
    , m_context(new QObject)
    , m_transfers(std::make_shared<Transfers>())
{
    m_thread->setObjectName(QStringLiteral("quillmoor-network"));
    m_context->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_context, &QObject::deleteLater);
    m_thread->start();
    QMetaObject::invokeMethod(
        m_context, [this] { m_manager = new QNetworkAccessManager(m_context); }, Qt::BlockingQueuedConnection);
}

NetworkThread::~NetworkThread()
{
    {
        std::lock_guard lock(m_postMutex);
        m_stopping = true;
    }
    QMetaObject::invokeMethod(
        m_context,
        [transfers = m_transfers] {
            const auto live = transfers->live;
            for (const auto& transfer : live) {
                transfer->cancelled = true;
                abortTransfer(*transfer);
                transfers->finish(transfer);
            }
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

std::shared_ptr<NetworkThread> NetworkThread::shared()
{
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) {
        g_shared = std::make_shared<NetworkThread>();
        if (QCoreApplication::instance()) {
            qAddPostRoutine([] {
                std::shared_ptr<NetworkThread> last;
                {
                    std::lock_guard lock(g_sharedMutex);
                    last = std::move(g_shared);
                }
            });
        }
    }
    return g_shared;
}

void NetworkThread::post(std::function<void(QNetworkAccessManager&)> work)
{
    tryPost(std::move(work));
}

bool NetworkThread::tryPost(std::function<void(QNetworkAccessManager&)> work)
{
    std::lock_guard lock(m_postMutex);
    if (m_stopping)
        return false;
    QMetaObject::invokeMethod(
        m_context, [this, work = std::move(work)] { work(*m_manager); }, Qt::QueuedConnection);
    return true;
}

QFuture<HttpResponse> NetworkThread::fetch(NetworkRequest request, CancellationToken cancel)
{
    auto handler = std::make_shared<CollectingHandler>(request.maxBodyBytes);
    QFuture<HttpResponse> future = handler->future();
    openStream(std::move(request), handler, std::move(cancel));
    return future;
}

QFuture<bool> NetworkThread::answers(NetworkRequest request, CancellationToken cancel)
{
    auto handler = std::make_shared<ResponseHeadHandler>();
    QFuture<bool> future = handler->future();
    openStream(std::move(request), handler, std::move(cancel));
    return future;
}

void NetworkThread::openStream(NetworkRequest request, std::shared_ptr<NetworkStreamHandler> handler,
                               CancellationToken cancel)
{
    const bool posted = tryPost([this, request = std::move(request), handler, cancel](QNetworkAccessManager& manager) {
        if (cancel.isCancelled()) {
            handler->onEnd(cancelledFailure());
            return;
        }
        auto transfer = std::make_shared<Transfer>();
        transfer->handler = handler;
        transfer->idleTimeout = request.idleTimeout;
        transfer->isHead = request.method == "HEAD";
        QNetworkReply* reply = sendRequest(manager, request);
        transfer->reply = reply;
        transfer->idleTimer = new QTimer(reply);
        transfer->idleTimer->setSingleShot(true);
        transfer->idleTimer->setInterval(request.idleTimeout);
        m_transfers->live.insert(transfer);

        auto transfers = m_transfers;
        QObject::connect(transfer->idleTimer, &QTimer::timeout, reply, [transfer] {
            transfer->timedOut = true;
            abortTransfer(*transfer);
        });
        const auto touch = [transfer] {
            if (!transfer->ended)
                transfer->idleTimer->start();
        };
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, touch);
        // Aborting from inside the reply's own signals upsets its error handling: abort later.
        const auto abortLater = [transfer] {
            QMetaObject::invokeMethod(transfer->reply, [transfer] { abortTransfer(*transfer); }, Qt::QueuedConnection);
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [transfer, touch, abortLater] {
            touch();
            if (!reportResponse(*transfer))
                abortLater();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [transfer, touch, abortLater] {
            touch();
            const bool wasStopped = transfer->stopped;
            const bool wasBroken = transfer->bodyFailure.has_value();
            deliverData(*transfer);
            if ((transfer->stopped && !wasStopped) || (transfer->bodyFailure && !wasBroken))
                abortLater();
        });
        if (request.deadline) {
            transfer->deadline = *request.deadline;
            transfer->deadlineTimer = new QTimer(reply);
            transfer->deadlineTimer->setSingleShot(true);
            QObject::connect(transfer->deadlineTimer, &QTimer::timeout, reply, [transfer] {
                transfer->pastDeadline = true;
                abortTransfer(*transfer);
            });
            transfer->deadlineTimer->start(*request.deadline);
        }
        QObject::connect(reply, &QNetworkReply::finished, reply,
                         [transfers, transfer] { transfers->finish(transfer); });

        std::weak_ptr<Transfer> weak = transfer;
        QObject* context = m_context;
        transfer->cancelRegistration = cancel.onCancel([weak, context] {
            QMetaObject::invokeMethod(
                context,
                [weak] {
                    if (auto transfer = weak.lock(); transfer && !transfer->ended) {
                        transfer->cancelled = true;
                        abortTransfer(*transfer);
                    }
                },
                Qt::QueuedConnection);
        });
        transfer->idleTimer->start();
    });
    if (!posted)
        handler->onEnd(cancelledFailure());
}

} // namespace qm
