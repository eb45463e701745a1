/*
 * Offers JSON parsing through JsonTextReader in one call, and a repair for ill-formed UTF-8.
 */
#include "backends/json_reading.h"

#include "backends/json_text_reader.h"

#include <QStringDecoder>

namespace qm::wire {

ReadJson parseJson(std::string_view text, const KeepKey& keepKey)
{
    return JsonTextReader(text, keepKey).read();
}

std::optional<std::string> withInvalidUtf8Replaced(std::string_view bytes)
{
    const QByteArrayView view(bytes.data(), qsizetype(bytes.size()));
    if (view.isValidUtf8())
        return std::nullopt;
    // Stateless, so a sequence cut off at the end is replaced, not held back for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return QString(decoder.decode(view)).toStdString();
}

} // namespace qm::wire
