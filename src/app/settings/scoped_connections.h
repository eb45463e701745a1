#pragma once

#include <QList>
#include <QObject>

namespace qm {

// Signal connections that belong together: dropped all at once, and when this object goes.
class ScopedConnections final {
public:
    ScopedConnections() = default;
    ScopedConnections(const ScopedConnections&) = delete;
    ScopedConnections& operator=(const ScopedConnections&) = delete;
    ~ScopedConnections() { clear(); }

    void add(QMetaObject::Connection connection) { m_connections.append(std::move(connection)); }
    void clear()
    {
        for (const QMetaObject::Connection& connection : std::as_const(m_connections))
            QObject::disconnect(connection);
        m_connections.clear();
    }

private:
    QList<QMetaObject::Connection> m_connections;
};

} // namespace qm
