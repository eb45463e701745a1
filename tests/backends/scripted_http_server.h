#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qm::test {

// One request as the server received it.
struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QList<std::pair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;

    // The value of a header (name in any case), or a null array.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers) {
            if (key == name.toLower())
                return value;
        }
        return {};
    }
};

// A scripted answer: raw bytes written as separate writes, pauses between them, then an end.
struct Reply {
    struct Step {
        enum class Kind { send, pause, stall, close };
        Kind kind = Kind::send;
        QByteArray bytes;
        int milliseconds = 0;
    };
    QList<Step> steps;

    Reply& send(const QByteArray& bytes)
    {
        steps.append({Step::Kind::send, bytes, 0});
        return *this;
    }
    Reply& pause(int milliseconds)
    {
        steps.append({Step::Kind::pause, {}, milliseconds});
        return *this;
    }
    // Keeps the connection open without sending anything more.
    Reply& stall()
    {
        steps.append({Step::Kind::stall, {}, 0});
        return *this;
    }
    // Closes the connection after what was sent (mid-body when the body is not complete).
    Reply& close()
    {
        steps.append({Step::Kind::close, {}, 0});
        return *this;
    }

    // A complete answer with a body and a length.
    static Reply status(int code, const QByteArray& body = {}, const QByteArray& contentType = "application/json")
    {
        Reply reply;
        reply.send("HTTP/1.1 " + QByteArray::number(code) + " Scripted\r\nContent-Type: " + contentType +
                   "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return reply.close();
    }

    // A complete answer whose body is `packed`, sent as "Content-Encoding: deflate".
    static Reply deflated(const QByteArray& packed, const QByteArray& contentType = "application/json")
    {
        Reply reply;
        reply.send("HTTP/1.1 200 Scripted\r\nContent-Type: " + contentType + "\r\nContent-Encoding: deflate\r\nContent-Length: " +
                   QByteArray::number(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed);
        return reply.close();
    }
    // `bytes` packed as a "deflate" body (a zlib stream).
    static QByteArray deflate(const QByteArray& bytes) { return qCompress(bytes, 9).mid(4); }

    // The head of a chunked event stream; add pieces with chunk() and finish with endChunks().
    static Reply eventStream(int code = 200)
    {
        Reply reply;
        reply.send("HTTP/1.1 " + QByteArray::number(code) +
                   " Scripted\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        return reply;
    }
    // One HTTP chunk holding `bytes`, written on its own.
    Reply& chunk(const QByteArray& bytes)
    {
        return send(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
    }
    // `body` cut into pieces of at most `size` bytes, one chunk each, `gap` milliseconds apart.
    Reply& chunks(const QByteArray& body, qsizetype size, int gap = 0)
    {
        for (qsizetype at = 0; at < body.size(); at += size) {
            if (at > 0 && gap > 0)
                pause(gap);
            chunk(body.mid(at, size));
        }
        return *this;
    }
    // The last chunk, then a clean close.
    Reply& endChunks() { return send("0\r\n\r\n").close(); }
};

// An HTTP/1.1 server on its own thread that answers each request with the reply its script makes
// and records every request. One request per connection.
class ScriptedHttpServer final {
public:
    using Script = std::function<Reply(const RecordedRequest&)>;

    explicit ScriptedHttpServer(Script script, const QHostAddress& address = QHostAddress::LocalHost,
                                quint16 port = 0)
        : m_state(std::make_shared<State>())
    {
        m_state->script = std::move(script);
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread.start();
        QMetaObject::invokeMethod(
            m_context, [this, address, port] { listen(address, port); }, Qt::BlockingQueuedConnection);
    }

    ~ScriptedHttpServer()
    {
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                for (QTcpSocket* socket : m_context->findChildren<QTcpSocket*>())
                    socket->abort();
                delete m_server;
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port)); }

    QList<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->requests;
    }
    // Waits until `count` requests arrived; false after `timeout`.
    bool waitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return m_state->requests.size() >= count; });
    }
    // Waits until `count` connections were closed by the client or the server; false after `timeout`.
    bool waitForDisconnects(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return m_state->disconnects >= count; });
    }

private:
    struct State {
        Script script;
        mutable std::mutex mutex; // guards the members below
        std::condition_variable changed;
        QList<RecordedRequest> requests;
        int disconnects = 0;
    };

    void listen(const QHostAddress& address, quint16 port)
    {
        m_server = new QTcpServer(m_context);
        if (!m_server->listen(address, port))
            return;
        m_port = m_server->serverPort();
        QObject::connect(m_server, &QTcpServer::newConnection, m_server, [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection())
                accept(socket);
        });
    }

    void accept(QTcpSocket* socket)
    {
        socket->setParent(m_context);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            *buffer += socket->readAll();
            if (*answered)
                return;
            if (auto request = parse(*buffer)) {
                *answered = true;
                {
                    std::lock_guard lock(m_state->mutex);
                    m_state->requests.append(*request);
                }
                m_state->changed.notify_all();
                run(socket, std::make_shared<Reply>(m_state->script(*request)), 0);
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            {
                std::lock_guard lock(m_state->mutex);
                ++m_state->disconnects;
            }
            m_state->changed.notify_all();
            socket->deleteLater();
        });
    }

    static std::optional<RecordedRequest> parse(const QByteArray& buffer)
    {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return std::nullopt;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest request;
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.append({lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
        }
        const qsizetype length = request.header("content-length").toLongLong();
        if (buffer.size() - headEnd - 4 < length)
            return std::nullopt;
        request.body = buffer.mid(headEnd + 4, length);
        return request;
    }

    static void run(QTcpSocket* socket, const std::shared_ptr<Reply>& reply, qsizetype index)
    {
        for (; index < reply->steps.size(); ++index) {
            const Reply::Step& step = reply->steps[index];
            switch (step.kind) {
            case Reply::Step::Kind::send:
                socket->write(step.bytes);
                socket->flush();
                break;
            case Reply::Step::Kind::pause:
                QTimer::singleShot(step.milliseconds, socket, [socket, reply, index] { run(socket, reply, index + 1); });
                return;
            case Reply::Step::Kind::stall:
                return;
            case Reply::Step::Kind::close:
                socket->disconnectFromHost();
                return;
            }
        }
    }

    std::shared_ptr<State> m_state;
    QThread m_thread;
    QObject* m_context = nullptr;    // lives on m_thread
    QTcpServer* m_server = nullptr;  // child of m_context
    quint16 m_port = 0;
};

} // namespace qm::test
