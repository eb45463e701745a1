#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace qm {

// Reads one HTTP/1.1 answer from the bytes of its connection, strictly: the head (interim 1xx
// answers skipped), then the body by its framing (a length, chunks, or the connection's end).
// A malformed head or chunk, or an oversized one, fails it with a text for the user.
class HttpResponseParser final {
public:
    struct Head {
        int status = 0;
        QByteArray reason;
        QList<std::pair<QByteArray, QByteArray>> headers; // as sent
        QByteArray header(const QByteArray& name) const;  // the first of that name, any case
    };

    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr int kMaxInterimAnswers = 16;
    static constexpr int kMaxHeadLines = 256;

    // `headRequest`: the answer to a HEAD request, which never has a body.
    explicit HttpResponseParser(bool headRequest);

    // Takes the next bytes of the connection; body bytes are appended to `body`. False once the
    // answer is malformed (error() says why).
    bool feed(const char* data, qsizetype size, QByteArray& body);
    // The connection closed: true when that ends the answer properly, else it fails.
    bool connectionClosed();

    // The final head, once it is complete.
    const std::optional<Head>& head() const { return m_head; }
    // The whole answer has arrived.
    bool isComplete() const { return m_state == State::done; }
    const QString& error() const { return m_error; }

private:
    enum class State { head, lengthBody, closeBody, chunkSize, chunkData, chunkDataEnd, trailers, done, failed };

    bool fail(const QString& text);
    // The next line of the pending bytes without its end, or none when it is not complete yet.
    std::optional<QByteArray> takeLine(qsizetype limit, const QString& tooLong);
    bool parsePending(QByteArray& body);
    bool readHead();
    bool startBody();
    bool readChunkSize(const QByteArray& line);

    const bool m_headRequest;
    State m_state = State::head;
    QByteArray m_pending; // bytes not parsed yet, from m_at on
    qsizetype m_at = 0;
    std::optional<Head> m_head;
    int m_interimAnswers = 0;
    qint64 m_declaredLength = 0;
    qint64 m_received = 0;    // body bytes, for a length
    qint64 m_chunkLeft = 0;   // bytes of the current chunk still to come
    qsizetype m_framingBytes = 0; // trailer bytes read
    QString m_error;
};

// "The connection ended after N of the M bytes the server announced."
QString cutBodyText(qint64 received, qint64 declared);

} // namespace qm
