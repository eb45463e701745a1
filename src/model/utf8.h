#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace qm {

// Strict UTF-8 decoding: none when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);
// The same check, but a leading byte-order mark stays in the text (as U+FEFF), so the text
// encodes back to exactly these bytes; decodeUtf8Strict() drops it as a file reader does.
std::optional<QString> decodeUtf8Exact(const QByteArray& bytes);

// The content of a JSON string for a text (RFC 8259: quotation mark, reverse solidus and control
// characters escaped), without the surrounding quotation marks.
QString jsonStringContent(const QString& text);

} // namespace qm
