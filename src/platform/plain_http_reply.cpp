#include "platform/plain_http_reply.h"

#include "platform/http_response_parser.h"

#include <QTcpSocket>

#include <algorithm>
#include <cstring>

namespace qm {

namespace {

bool isRedirect(int status)
{
    static constexpr int kFollowed[] = {301, 302, 303, 305, 307, 308};
    return std::find(std::begin(kFollowed), std::end(kFollowed), status) != std::end(kFollowed);
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(80) == b.port(80);
}

// The request's redirect policy, or the manager's when it sets none.
QNetworkRequest withEffectivePolicy(QNetworkRequest request, QObject* parent)
{
    if (!request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid()) {
        const auto* manager = qobject_cast<QNetworkAccessManager*>(parent);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             manager ? int(manager->redirectPolicy()) : int(QNetworkRequest::NoLessSafeRedirectPolicy));
    }
    return request;
}

QByteArray hostHeader(const QUrl& url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() > 0 && url.port() != 80)
        host += ':' + QByteArray::number(url.port());
    return host;
}

} // namespace

PlainHttpReply::PlainHttpReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                               QByteArray method, QByteArray body, QObject* parent)
    : QNetworkReply(parent)
    , m_method(std::move(method))
    , m_body(std::move(body))
{
    setRequest(withEffectivePolicy(request, parent));
    setUrl(request.url());
    setOperation(operation);
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Started from the event loop, so that even a failure at once comes after the caller connected.
    QMetaObject::invokeMethod(this, [this, url = request.url()] { connectTo(url); }, Qt::QueuedConnection);
}

PlainHttpReply::~PlainHttpReply() = default;

void PlainHttpReply::connectTo(const QUrl& url)
{
    if (m_done)
        return;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
    m_parser = std::make_unique<HttpResponseParser>(m_method == "HEAD");
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::connected, this, &PlainHttpReply::sendHead);
    connect(m_socket, &QTcpSocket::readyRead, this, &PlainHttpReply::readSocket);
    connect(m_socket, &QTcpSocket::disconnected, this, &PlainHttpReply::socketClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &PlainHttpReply::socketFailed);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this](qint64) {
        const qint64 total = m_body.size();
        emit uploadProgress(total - std::min<qint64>(total, m_socket->bytesToWrite()), total);
    });
    m_socket->connectToHost(url.host(), quint16(url.port(80)));
}

void PlainHttpReply::sendHead()
{
    const QUrl target = url();
    QByteArray path = target.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    if (target.hasQuery())
        path += '?' + target.query(QUrl::FullyEncoded).toUtf8();
    QByteArray head = m_method + ' ' + path + " HTTP/1.1\r\nHost: " + hostHeader(target) + "\r\n";
    for (const QByteArray& name : request().rawHeaderList()) {
        const QByteArray lower = name.toLower();
        if (lower == "host" || lower == "connection" || lower == "content-length")
            continue;
        head += name + ": " + request().rawHeader(name) + "\r\n";
    }
    if (!m_body.isEmpty() || m_method == "POST" || m_method == "PUT")
        head += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    m_socket->write(head);
    if (!m_body.isEmpty())
        m_socket->write(m_body);
}

void PlainHttpReply::readSocket()
{
    if (m_done)
        return;
    QTcpSocket* const socket = m_socket;
    const QByteArray bytes = socket->readAll();
    const bool hadHead = m_parser->head().has_value();
    QByteArray body;
    const bool readable = m_parser->feed(bytes.constData(), bytes.size(), body);
    if (!hadHead && m_parser->head()) {
        headArrived();
        if (m_done || socket != m_socket)
            return; // failed, or redirected
    }
    if (!body.isEmpty()) {
        if (m_buffer.isEmpty())
            m_buffer = std::move(body);
        else
            m_buffer += body;
        emit readyRead();
    }
    // What came before a fault is handed on first.
    if (!readable)
        fail(ProtocolFailure, m_parser->error());
    else if (m_parser->isComplete())
        finishReply();
}

void PlainHttpReply::headArrived()
{
    const HttpResponseParser::Head& head = *m_parser->head();
    if (isRedirect(head.status) && !head.header("Location").isEmpty() && !followRedirect())
        return;
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, head.status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(head.reason));
    QList<std::pair<QByteArray, QByteArray>> joined;
    for (const auto& [name, value] : head.headers) {
        const auto same = std::find_if(joined.begin(), joined.end(),
                                       [&](const auto& entry) { return entry.first.compare(name, Qt::CaseInsensitive) == 0; });
        if (same == joined.end())
            joined.append({name, value});
        else
            same->second += ", " + value;
    }
    for (const auto& [name, value] : joined)
        setRawHeader(name, value);
    emit metaDataChanged();
}

bool PlainHttpReply::followRedirect()
{
    const auto policy = QNetworkRequest::RedirectPolicy(request().attribute(QNetworkRequest::RedirectPolicyAttribute).toInt());
    if (policy == QNetworkRequest::ManualRedirectPolicy || policy == QNetworkRequest::UserVerifiedRedirectPolicy)
        return true; // the redirect is the answer
    const HttpResponseParser::Head& head = *m_parser->head();
    const QUrl target = url().resolved(QUrl::fromEncoded(head.header("Location")));
    if (++m_redirects > kMaxRedirects) {
        fail(TooManyRedirectsError, QStringLiteral("The server redirected the request more than %1 times.").arg(kMaxRedirects));
        return false;
    }
    if (!target.isValid() || target.scheme() != QLatin1String("http") || target.host().isEmpty()) {
        fail(ProtocolUnknownError, QStringLiteral("The server redirected the request to an address that is not plain "
                                                  "HTTP (%1).")
                                       .arg(target.toDisplayString().left(200)));
        return false;
    }
    if (policy == QNetworkRequest::SameOriginRedirectPolicy && !sameOrigin(target, url())) {
        fail(InsecureRedirectError, QStringLiteral("The server redirected the request to another server (%1), which "
                                                   "is not followed with the access token.")
                                        .arg(target.toDisplayString().left(200)));
        return false;
    }
    QNetworkRequest next = request();
    next.setUrl(target);
    if (!sameOrigin(target, url()))
        next.setRawHeader("Authorization", {});
    const bool becomesGet = head.status == 303 || ((head.status == 301 || head.status == 302) && m_method == "POST");
    if (becomesGet && m_method != "HEAD") {
        m_method = "GET";
        m_body.clear();
        next.setRawHeader("Content-Type", {});
        setOperation(QNetworkAccessManager::GetOperation);
    }
    setRequest(next);
    setUrl(target);
    emit redirected(target);
    connectTo(target);
    return false;
}

void PlainHttpReply::socketClosed()
{
    if (m_done || !readRemaining())
        return;
    if (m_parser->connectionClosed())
        finishReply();
    else
        fail(RemoteHostClosedError, m_parser->error());
}

bool PlainHttpReply::readRemaining()
{
    if (m_socket->bytesAvailable() <= 0)
        return true;
    QTcpSocket* const socket = m_socket;
    readSocket();
    return !m_done && socket == m_socket;
}

void PlainHttpReply::socketFailed()
{
    if (m_done)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    // What arrived before a reset is handed on first.
    if (error != QAbstractSocket::RemoteHostClosedError && !readRemaining())
        return;
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        return; // the end of the answer, or a cut: told by the close
    case QAbstractSocket::ConnectionRefusedError:
        fail(ConnectionRefusedError, QStringLiteral("Connection refused"));
        return;
    case QAbstractSocket::HostNotFoundError:
        fail(HostNotFoundError, QStringLiteral("Host %1 not found").arg(url().host()));
        return;
    default:
        fail(UnknownNetworkError, m_socket->errorString());
        return;
    }
}

void PlainHttpReply::fail(NetworkError code, const QString& text)
{
    if (m_done)
        return;
    m_done = true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    setError(code, text);
    setFinished(true);
    emit errorOccurred(code);
    emit finished();
}

void PlainHttpReply::finishReply()
{
    if (m_done)
        return;
    m_done = true;
    m_socket->disconnect(this);
    m_socket->abort(); // one answer per connection
    setFinished(true);
    emit finished();
}

void PlainHttpReply::abort()
{
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

qint64 PlainHttpReply::bytesAvailable() const
{
    return m_buffer.size() + QNetworkReply::bytesAvailable();
}

qint64 PlainHttpReply::readData(char* data, qint64 maxSize)
{
    if (m_buffer.isEmpty())
        return m_done ? -1 : 0;
    const qsizetype count = qsizetype(std::min<qint64>(maxSize, m_buffer.size()));
    std::memcpy(data, m_buffer.constData(), std::size_t(count));
    m_buffer.remove(0, count);
    return count;
}

} // namespace qm
