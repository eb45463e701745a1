/*
 * Decodes UTF-8, refusing invalid bytes instead of replacing them, and escapes text for JSON
 * strings. Both public decoders share one helper and differ only in the flag that decides whether
 * a leading byte-order mark stays.
 */
#include "model/utf8.h"

#include <QStringDecoder>

namespace qm {

namespace {

std::optional<QString> decodeUtf8(const QByteArray& bytes, QStringDecoder::Flags flags)
{
    // Stateless makes a sequence cut off at the end an error; otherwise it would be held back for
    // a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, flags | QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion to QString does the work, so it must come before
    // hasError().
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes)
{
    return decodeUtf8(bytes, QStringDecoder::Flag::Default);
}

std::optional<QString> decodeUtf8Exact(const QByteArray& bytes)
{
    return decodeUtf8(bytes, QStringDecoder::Flag::ConvertInitialBom);
}

QString jsonStringContent(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\b': out += QLatin1String("\\b"); break;
        case '\f': out += QLatin1String("\\f"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

} // namespace qm
