#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace qm {

// Strict UTF-8 decoding: none when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

// The content of a JSON string for a text (RFC 8259: quotation mark, reverse solidus and control
// characters escaped), without the surrounding quotation marks.
QString jsonStringContent(const QString& text);

} // namespace qm
