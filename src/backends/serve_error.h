#pragma once

#include "backends/json_reading.h"
#include "platform/network_thread.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace qm {

// A model server answered in a way the client cannot use. The description names the status and,
// when the server gave one, the server's own message.
class ServeError : public std::runtime_error {
public:
    enum class Kind {
        badStatus,      // an HTTP status other than 200, or -1 when the answer was not HTTP
        decodingFailed, // the answer is no event stream at all, or holds a line past the limit
        serverReported, // the server reported a failure inside its event stream
    };

    static ServeError badStatus(int status, const QString& serverMessage = {});
    static ServeError serverReported(const QString& serverMessage);
    // `what` says why the answer cannot be read; the server said nothing of its own.
    static ServeError unreadable(const QString& what);

    Kind kind() const { return m_kind; }
    // The HTTP status for badStatus.
    int status() const { return m_status; }
    // What the server said, on one line; empty when it said nothing readable.
    const QString& serverMessage() const { return m_serverMessage; }

private:
    ServeError(Kind kind, int status, QString serverMessage);

    Kind m_kind;
    int m_status = 0;
    QString m_serverMessage;
};

// How many bytes of a rejected answer's body are read for the server's message.
inline constexpr qsizetype kServerMessageBodyBytes = 4096;

// The server's message in an error body: "error" (an object's "message", or the value as text),
// else "message", else the text itself. Made single-line and cut to a readable length; empty when
// nothing readable remains.
QString serverMessageOfBody(std::string_view body);
// The same for the value of an "error" member.
QString serverMessageOfError(const wire::ReadJson& error);
// The server's message when `body` is a JSON error object (an "error" or "message" member);
// none for any other body.
std::optional<QString> serverMessageOfJsonError(std::string_view body);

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
