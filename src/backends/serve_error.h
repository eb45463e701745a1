#pragma once

#include "platform/network_thread.h"

#include <stdexcept>

namespace qm {

// A model server answered in a way the client cannot use.
class ServeError : public std::runtime_error {
public:
    enum class Kind {
        badStatus,      // an HTTP status other than 200, or -1 when the answer was not HTTP
        decodingFailed, // reserved; undecodable events are skipped instead
    };

    static ServeError badStatus(int status);

    Kind kind() const { return m_kind; }
    // The HTTP status for badStatus.
    int status() const { return m_status; }

private:
    ServeError(Kind kind, int status);

    Kind m_kind;
    int m_status = 0;
};

// A request to a model server that did not complete: no connection, a broken transfer, no data
// for too long. The message is the network layer's description.
class ServerConnectionError : public std::runtime_error {
public:
    explicit ServerConnectionError(const NetworkFailure& failure);

    NetworkFailure::Kind kind() const { return m_kind; }

private:
    NetworkFailure::Kind m_kind;
};

// A host and port that do not form a valid server address; no backend is made.
class InvalidServerAddress : public std::runtime_error {
public:
    InvalidServerAddress(const QString& host, int port);
};

} // namespace qm
