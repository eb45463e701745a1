#pragma once

#include "model/tool_types.h"
#include "platform/cancellation.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qmtest {

// Calls a tool as the loop does, with JSON arguments and a project folder (no services).
inline qm::ToolResult callTool(const qm::AnyToolDefinition& tool, const nlohmann::ordered_json& arguments,
                               const QString& projectRoot, qm::ToolContext context = {})
{
    context.projectRoot = projectRoot;
    const std::string raw = arguments.dump();
    return tool.invoke(QByteArray(raw.data(), qsizetype(raw.size())), context, qm::CancellationToken());
}

// The same with raw argument bytes.
inline qm::ToolResult callToolRaw(const qm::AnyToolDefinition& tool, const QByteArray& arguments,
                                  const QString& projectRoot)
{
    return tool.invoke(arguments, qm::ToolContext{projectRoot, nullptr, nullptr, {}}, qm::CancellationToken());
}

// A Unix socket bound at `path` (a socket file there), closed when it goes out of scope.
class BoundSocket final {
public:
    explicit BoundSocket(const QString& path)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        if (m_fd >= 0 && std::size_t(native.size()) < sizeof address.sun_path) {
            std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
            m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
    }
    ~BoundSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    bool isBound() const { return m_bound; }

private:
    int m_fd;
    bool m_bound = false;
};

inline std::string str(const QString& text)
{
    return text.toStdString();
}

} // namespace qmtest
