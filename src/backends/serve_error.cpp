#include "backends/serve_error.h"

namespace qm {

ServeError::ServeError(Kind kind, int status)
    : std::runtime_error("The model server did not accept the request.")
    , m_kind(kind)
    , m_status(status)
{
}

ServeError ServeError::badStatus(int status)
{
    return ServeError(Kind::badStatus, status);
}

ServerConnectionError::ServerConnectionError(const NetworkFailure& failure)
    : std::runtime_error(failure.message.toStdString())
    , m_kind(failure.kind)
{
}

InvalidServerAddress::InvalidServerAddress(const QString& host, int port)
    : std::runtime_error(QStringLiteral("\"%1\" with port %2 is not a valid server address.")
                             .arg(host)
                             .arg(port)
                             .toStdString())
{
}

} // namespace qm
