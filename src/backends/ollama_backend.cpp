#include "backends/ollama_backend.h"

#include "backends/serve_error.h"

namespace qm {

namespace {

QUrl validBaseURL(const QString& host, int port)
{
    if (auto url = serverBaseURL(host, port))
        return *url;
    throw InvalidServerAddress(host, port);
}

QString addressSuffix(const QString& host, int port)
{
    return host + QLatin1Char('-') + QString::number(port);
}

} // namespace

OllamaBackend::OllamaBackend(const QString& host, int port, ServeTimeouts timeouts,
                             std::shared_ptr<NetworkThread> network)
    : m_id(QStringLiteral("ollama-") + addressSuffix(host, port))
    , m_serve(std::make_unique<ServeBackend>(QStringLiteral("serve-") + addressSuffix(host, port),
                                             QStringLiteral("Ollama"), validBaseURL(host, port), std::nullopt,
                                             timeouts, std::move(network)))
{
}

} // namespace qm
