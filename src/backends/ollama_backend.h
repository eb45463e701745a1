#pragma once

#include "backends/serve_backend.h"

namespace qm {

// An Ollama server under its own identity ("ollama-" + host + "-" + port, "Ollama"); all work is
// done by a ServeBackend on the same address, without an access token.
class OllamaBackend final : public ModelBackend {
public:
    // Throws InvalidServerAddress when host and port do not form a valid address.
    OllamaBackend(const QString& host, int port, ServeTimeouts timeouts = {},
                  std::shared_ptr<NetworkThread> network = NetworkThread::shared());

    QString id() const override { return m_id; }
    QString displayName() const override { return QStringLiteral("Ollama"); }
    bool supportsNativeToolCalling() const override { return true; }
    const ServeBackend& serve() const { return *m_serve; }

    QFuture<QList<ModelInfo>> listModels() override { return m_serve->listModels(); }
    ChunkStream stream(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                       const GenerationConfig& config) override
    {
        return m_serve->stream(messages, tools, config);
    }
    QFuture<bool> isAvailable() override { return m_serve->isAvailable(); }

private:
    const QString m_id;
    const std::unique_ptr<ServeBackend> m_serve;
};

} // namespace qm
