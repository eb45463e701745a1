#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

class QTcpSocket;

namespace qm {

class HttpResponseParser;

// A plain-HTTP/1.1 request over a connection of its own, read by our own parser instead of Qt's:
// a body that stops before its announced length or before its last chunk, a chunk size that is
// no number, an oversized head or an endless run of interim answers all fail the reply, where Qt
// 6.4 takes some of them for a complete answer. Bodies are handed on as sent (packed ones too),
// redirects are followed as the request's redirect policy allows, and each request says
// "Connection: close", so a cut connection is never reused.
class PlainHttpReply final : public QNetworkReply {
    Q_OBJECT
public:
    PlainHttpReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QByteArray method,
                   QByteArray body, QObject* parent);
    ~PlainHttpReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

    // How many redirects one request follows.
    static constexpr int kMaxRedirects = 20;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void connectTo(const QUrl& url);
    void sendHead();
    void readSocket();
    void socketClosed();
    // Reads what the socket still holds; false when the reply ended or moved on (a redirect).
    bool readRemaining();
    void socketFailed();
    void headArrived();
    // False when the reply ended (failed, or redirected elsewhere).
    bool followRedirect();
    void fail(NetworkError code, const QString& text);
    void finishReply();

    QByteArray m_method;
    QByteArray m_body;
    QTcpSocket* m_socket = nullptr; // child; replaced for each redirect
    std::unique_ptr<HttpResponseParser> m_parser;
    QByteArray m_buffer; // body bytes not read yet
    int m_redirects = 0;
    bool m_done = false;
};

} // namespace qm
