/*
 * Talks to a model server over HTTP, with request() building the common part of each call:
 * address, token, method and timeout. Listing and availability share one route but differ in what
 * they make of the answer. stream() returns a channel's reading end at once, while a
 * ServeStreamHandler on the network side fills the other end.
 */
#include "backends/serve_backend.h"

#include "backends/serve_error.h"
#include "backends/serve_models.h"
#include "backends/serve_stream.h"
#include "backends/wire_format.h"

namespace qm {

std::optional<QUrl> serverBaseURL(const QString& host, int port)
{
    const QString hostText = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    const QUrl url(QStringLiteral("http://") + hostText + QLatin1Char(':') + QString::number(port), QUrl::StrictMode);
    // The port is compared because a host text can swallow it: "a/b" with 80 parses as host "a",
    // path "/b:80" and no port.
    if (!url.isValid() || url.host().isEmpty() || url.port() != port)
        return std::nullopt;
    return url;
}

ServeBackend::ServeBackend(QString id, QString displayName, QUrl baseURL, std::optional<QString> authToken,
                           ServeTimeouts timeouts, std::shared_ptr<NetworkThread> network)
    : m_id(std::move(id))
    , m_displayName(std::move(displayName))
    , m_baseURL(std::move(baseURL))
    , m_authToken(std::move(authToken))
    , m_timeouts(timeouts)
    , m_network(std::move(network))
{
}

NetworkRequest ServeBackend::request(const QString& path, QByteArray method, std::chrono::milliseconds timeout) const
{
    QUrl url = m_baseURL;
    // The path is appended, so a base address ending in "/api" leads to "/api/v1/models".
    url.setPath(url.path() + path);
    QNetworkRequest request(url);
    if (m_authToken) {
        request.setRawHeader("Authorization", "Bearer " + m_authToken->toUtf8());
        // The token stays with this server: never follow a redirect elsewhere.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    }
    NetworkRequest sent{std::move(request), std::move(method), {}, timeout};
    sent.strictHttp = true;
    return sent;
}

// Exceptions thrown in the continuation reach the caller through the returned future. The status
// matters only after decoding fails: an undecodable 401 becomes badStatus, an undecodable 200 with
// an "error" member becomes serverReported.
QFuture<QList<ModelInfo>> ServeBackend::listModels()
{
    NetworkRequest listing = request(QStringLiteral("/v1/models"), "GET", m_timeouts.listing);
    listing.deadline = m_timeouts.listingDeadline;
    return m_network->fetch(std::move(listing))
        .then(QtFuture::Launch::Sync, [](const HttpResponse& response) {
            if (response.failure)
                throw ServerConnectionError(*response.failure);
            const std::string_view body(response.body.constData(), static_cast<std::size_t>(response.body.size()));
            try {
                return modelInfos(wire::readReplacingBadBytes(body, wire::decodeModelsResponse));
            } catch (const wire::DecodingError& error) {
                // A body that is no model list may still say why: a rejected token, a missing route.
                const int status = response.status.value_or(-1);
                // An answer without a status carries -1 and so counts as rejected.
                if (status < 200 || status > 299)
                    throw ServeError::badStatus(status, serverMessageOfBody(body.substr(0, kServerMessageBodyBytes)));
                if (const std::optional<QString> message = serverMessageOfJsonError(body))
                    throw ServeError::serverReported(*message);
                throw wire::DecodingError(std::string("The server's model list could not be read: ") + error.what());
            }
        });
}

QFuture<bool> ServeBackend::isAvailable()
{
    return m_network->answers(request(QStringLiteral("/v1/models"), "GET", m_timeouts.availability));
}

ChunkStream ServeBackend::stream(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                                 const GenerationConfig& config)
{
    auto [channel, reader] = makeChannel<StreamChunk>();
    NetworkRequest post = request(QStringLiteral("/v1/chat/completions"), "POST", m_timeouts.stream);
    post.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    try {
        post.body = wire::chatRequestBody(messages, tools, config);
    } catch (const wire::RequestBodyError&) {
        // The failure travels through the channel, so callers meet it while reading, and no
        // request is sent.
        channel->fail(std::current_exception());
        return std::move(reader);
    }
    // The reader closing the stream aborts the transfer.
    CancellationToken cancel;
    // Set before the transfer starts, so that a reader closing early can still cancel it.
    channel->setOnTermination([cancel] { cancel.cancel(); });
    m_network->openStream(std::move(post), std::make_shared<ServeStreamHandler>(channel), cancel);
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(reader);
}

} // namespace qm
