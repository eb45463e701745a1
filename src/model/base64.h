#pragma once

#include <QByteArray>

#include <optional>

namespace qm {

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).
QByteArray encodeBase64(const QByteArray& bytes);

// Strict decoding: the length must be a multiple of 4, only the alphabet is allowed, and "=" may
// appear only as the last one or two characters. None for anything else.
std::optional<QByteArray> decodeBase64Strict(const QByteArray& text);

} // namespace qm
