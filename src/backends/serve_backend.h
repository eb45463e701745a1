#pragma once

#include "backends/model_backend.h"
#include "platform/network_thread.h"

#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace qm {

// How long each kind of request may go without data.
struct ServeTimeouts {
    std::chrono::milliseconds listing{60000};
    // The whole model list, however steadily it trickles: "Connecting…" ends by then.
    std::chrono::milliseconds listingDeadline{120000};
    std::chrono::milliseconds availability{3000};
    std::chrono::milliseconds stream{60000};
};

// The plain-HTTP base address of a server: "http://" + host (in brackets when it holds ":") +
// ":" + port. None when that is not a valid address.
std::optional<QUrl> serverBaseURL(const QString& host, int port);

// A client of an OpenAI-compatible chat-completions server. Immutable after creation and safe to
// use from any thread; all network work runs on the network thread. The access token, when there
// is one, is sent as a bearer token to this server's address only.
class ServeBackend final : public ModelBackend {
public:
    ServeBackend(QString id, QString displayName, QUrl baseURL, std::optional<QString> authToken,
                 ServeTimeouts timeouts = {}, std::shared_ptr<NetworkThread> network = NetworkThread::shared());

    QString id() const override { return m_id; }
    QString displayName() const override { return m_displayName; }
    bool supportsNativeToolCalling() const override { return true; }
    const QUrl& baseURL() const { return m_baseURL; }
    const std::optional<QString>& authToken() const { return m_authToken; }

    // GET /v1/models, whatever the status; fails with ServerConnectionError or wire::DecodingError.
    QFuture<QList<ModelInfo>> listModels() override;
    // POST /v1/chat/completions, read as server-sent events. Ends with ServeError::badStatus for a
    // status other than 200, ServerConnectionError for a broken or silent transfer, and
    // wire::RequestBodyError when the body cannot be written.
    ChunkStream stream(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                       const GenerationConfig& config) override;
    // True when the server answers GET /v1/models at all (any status).
    QFuture<bool> isAvailable() override;

private:
    NetworkRequest request(const QString& path, QByteArray method, std::chrono::milliseconds timeout) const;

    const QString m_id;
    const QString m_displayName;
    const QUrl m_baseURL;
    const std::optional<QString> m_authToken;
    const ServeTimeouts m_timeouts;
    const std::shared_ptr<NetworkThread> m_network;
};

} // namespace qm
