#include "platform/http_body_decoder.h"

#include "platform/http_response_parser.h"

#include <zlib.h>

#include <algorithm>

namespace qm {

namespace {

QString damagedText()
{
    return QStringLiteral("The server's compressed answer could not be unpacked: it is damaged, or it unpacks to far "
                          "more than was sent.");
}

std::optional<qint64> declaredLength(const QByteArray& text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty() || !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 length = trimmed.toLongLong(&ok);
    return ok ? std::optional(length) : std::nullopt;
}

} // namespace

// One zlib inflate stream over the whole body; "deflate" without its zlib wrapper is read raw.
struct HttpBodyDecoder::Inflater {
    explicit Inflater(bool deflate)
        : mayBeRaw(deflate)
    {
    }
    ~Inflater()
    {
        if (started)
            inflateEnd(&stream);
    }

    // False when the stream is damaged or unpacks to far more than was sent.
    bool feed(const QByteArray& packed, QByteArray& out)
    {
        held += packed;
        packedBytes += packed.size();
        if (!started && !start())
            return !failedToStart; // or waits for the two bytes that tell the wrapper
        QByteArray input = std::exchange(held, {});
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
        char buffer[64 * 1024];
        while (stream.avail_in > 0) {
            if (ended) {
                // Another member (gzip allows several): it must be a whole stream too.
                inflateReset(&stream);
                ended = false;
            }
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            const int status = inflate(&stream, Z_NO_FLUSH);
            const qsizetype produced = qsizetype(sizeof buffer - stream.avail_out);
            out.append(buffer, produced);
            unpackedBytes += produced;
            if (unpackedBytes > kRatioCheckBytes && unpackedBytes > kMaxRatio * packedBytes)
                return false;
            if (status == Z_STREAM_END) {
                ended = true;
                continue;
            }
            if (status == Z_BUF_ERROR && produced == 0)
                break;
            if (status != Z_OK)
                return false;
        }
        return true;
    }

    // True when the body stopped exactly at the end of a packed stream.
    bool complete() const { return started ? ended && held.isEmpty() : held.isEmpty() && packedBytes == 0; }

private:
    bool start()
    {
        int windowBits = MAX_WBITS + 32; // a zlib or gzip wrapper, told by its header
        if (mayBeRaw) {
            if (held.size() < 2)
                return false;
            const auto first = static_cast<unsigned char>(held[0]);
            const auto second = static_cast<unsigned char>(held[1]);
            const bool zlibHeader = (first & 0x0f) == Z_DEFLATED && (first * 256 + second) % 31 == 0;
            if (!zlibHeader)
                windowBits = -MAX_WBITS;
        }
        stream = {};
        if (inflateInit2(&stream, windowBits) != Z_OK) {
            failedToStart = true; // out of memory: the body cannot be unpacked
            return false;
        }
        started = true;
        return true;
    }

    const bool mayBeRaw;
    z_stream stream{};
    bool started = false;
    bool failedToStart = false;
    bool ended = false;
    QByteArray held;
    qint64 packedBytes = 0;
    qint64 unpackedBytes = 0;
};

HttpBodyDecoder::HttpBodyDecoder(const QByteArray& contentEncoding, const QByteArray& contentLength, bool hasBody)
{
    if (!hasBody)
        return;
    m_declaredLength = declaredLength(contentLength);
    const QByteArray encoding = contentEncoding.trimmed().toLower();
    if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate")
        m_inflater = std::make_unique<Inflater>(encoding == "deflate");
    else if (!encoding.isEmpty() && encoding != "identity")
        m_error = QStringLiteral("The server's answer is packed in a form that cannot be read (%1).")
                      .arg(QString::fromLatin1(encoding.left(100)));
}

HttpBodyDecoder::~HttpBodyDecoder() = default;

HttpBodyDecoder::Result HttpBodyDecoder::feed(const QByteArray& packed)
{
    if (m_failed || packed.isEmpty())
        return {};
    m_received += packed.size();
    if (m_error) {
        m_failed = true;
        return {{}, m_error};
    }
    if (!m_inflater)
        return {packed, std::nullopt};
    Result result;
    if (!m_inflater->feed(packed, result.bytes)) {
        m_failed = true;
        return {{}, damagedText()};
    }
    return result;
}

std::optional<QString> HttpBodyDecoder::finish()
{
    if (m_failed)
        return std::nullopt;
    m_failed = true;
    if (m_declaredLength && m_received < *m_declaredLength) {
        return cutBodyText(m_received, *m_declaredLength);
    }
    if (m_inflater && !m_inflater->complete())
        return QStringLiteral("The server's compressed answer stops short of its end: the transfer was cut off.");
    return std::nullopt;
}

} // namespace qm
