#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace qm {

// Reads the body of one HTTP answer as it arrives: unpacks a "gzip" or "deflate" body itself
// (so a packed stream that stops before its end is seen), and counts the bytes against the
// declared length. Errors are texts for the user; after one the decoder takes nothing more.
class HttpBodyDecoder final {
public:
    // `contentEncoding` and `contentLength` are the answer's header values (empty when absent).
    // `hasBody` is false for answers that carry none (HEAD, 204, 304).
    HttpBodyDecoder(const QByteArray& contentEncoding, const QByteArray& contentLength, bool hasBody);
    ~HttpBodyDecoder();

    HttpBodyDecoder(const HttpBodyDecoder&) = delete;
    HttpBodyDecoder& operator=(const HttpBodyDecoder&) = delete;

    // The plain bytes of the next piece, or the reason the body cannot be read.
    struct Result {
        QByteArray bytes;
        std::optional<QString> error;
    };
    Result feed(const QByteArray& packed);
    // Once the transfer ended without a failure of its own: why the body is not whole, if it is not.
    std::optional<QString> finish();

    // Unpacked bodies past this size may unpack to at most kMaxRatio times what was sent.
    static constexpr qint64 kRatioCheckBytes = qint64(10) << 20;
    static constexpr qint64 kMaxRatio = 40;

private:
    struct Inflater;

    std::optional<QString> m_error; // set up front for an encoding that cannot be read
    std::unique_ptr<Inflater> m_inflater;
    std::optional<qint64> m_declaredLength;
    qint64 m_received = 0;
    bool m_failed = false;
};

} // namespace qm
