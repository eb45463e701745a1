#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace qm {

// A custom server's address as the user typed it, taken apart.
struct HostPort {
    std::optional<QString> host;
    std::optional<std::int64_t> port;

    bool operator==(const HostPort&) const = default;
};

// Reads "host:port" leniently: surrounding white space, a scheme ("http://") and a path are
// dropped, and the text is split at its last ":" so "[::1]:8080" keeps its brackets. The port is
// an optionally signed decimal integer in the 64-bit range; it is not range-checked here.
HostPort parseHostPort(const QString& address);

// What "Connect" hands to the application state for a custom server.
struct ManualConnectRequest {
    QString host;
    std::int64_t port = 0;
    std::optional<QString> token; // the field as typed (not trimmed); none when it is empty

    bool operator==(const ManualConnectRequest&) const = default;
};

// The request for the address and token fields, or none when the address does not give both a
// host and a port.
std::optional<ManualConnectRequest> manualConnectRequest(const QString& address, const QString& token);

} // namespace qm
