#pragma once

#include <QString>

namespace qm {

// The state of a hand-entered model server connection.
struct ManualConnectionStatus {
    enum class State { offline, idle, connecting, online };

    State state = State::idle;
    QString message; // why the last attempt failed; only for offline

    static ManualConnectionStatus offline(const QString& message) { return {State::offline, message}; }
    static ManualConnectionStatus idle() { return {State::idle, {}}; }
    static ManualConnectionStatus connecting() { return {State::connecting, {}}; }
    static ManualConnectionStatus online() { return {State::online, {}}; }

    // Equal when the same state and, for offline, the same message.
    bool operator==(const ManualConnectionStatus& other) const
    {
        return state == other.state && (state != State::offline || message == other.message);
    }
};

// "Couldn’t reach " + host + ":" + port, the text of an unreachable hand-entered server.
QString couldNotReachText(const QString& host, qint64 port);

} // namespace qm
