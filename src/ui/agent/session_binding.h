#pragma once

#include "agent/agent_session.h"

#include <QList>
#include <QObject>
#include <QPointer>

namespace qm {

// The session a view-model shows, with the connections to its signals: taking another session
// drops the old connections, and a session that goes away reads as none.
//
// Threading: GUI thread only.
class SessionBinding final {
public:
    SessionBinding() = default;
    SessionBinding(const SessionBinding&) = delete;
    SessionBinding& operator=(const SessionBinding&) = delete;
    ~SessionBinding() { release(); }

    // Takes `session`; false, with nothing changed, when it is the one already held.
    bool rebind(AgentSession* session)
    {
        if (m_session == session)
            return false;
        release();
        m_session = session;
        return true;
    }

    // Connects a signal of the held session (none: nothing happens) for as long as it is held.
    template<class Signal, class Receiver, class Slot>
    void connect(Signal signal, const Receiver* receiver, Slot&& slot)
    {
        if (m_session)
            m_connections << QObject::connect(m_session.data(), signal, receiver, std::forward<Slot>(slot));
    }

    // Keeps any connection made for the held session, to be dropped with it.
    void keep(const QMetaObject::Connection& connection) { m_connections << connection; }

    AgentSession* get() const { return m_session.data(); }
    operator AgentSession*() const { return m_session.data(); }
    AgentSession* operator->() const { return m_session.data(); }

private:
    void release()
    {
        for (const QMetaObject::Connection& connection : std::as_const(m_connections))
            QObject::disconnect(connection);
        m_connections.clear();
    }

    QPointer<AgentSession> m_session;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace qm
