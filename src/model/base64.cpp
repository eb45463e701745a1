/*
 * Encodes bytes as base64 text and decodes such text strictly, checking length and characters
 * itself before Qt decodes.
 */
#include "model/base64.h"

namespace qm {

namespace {

bool isAlphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

QByteArray encodeBase64(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64Encoding);
}

std::optional<QByteArray> decodeBase64Strict(const QByteArray& text)
{
    const qsizetype size = text.size();
    if (size % 4 != 0)
        return std::nullopt;
    // At most two "=" count as padding, so "A===" fails below: 4 - 2 leaves "A=" to check, and "="
    // is outside the alphabet.
    qsizetype padding = 0;
    if (size > 0 && text.endsWith('='))
        padding = text.endsWith("==") ? 2 : 1;
    for (qsizetype i = 0; i < size - padding; ++i) {
        if (!isAlphabet(text[i]))
            return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

} // namespace qm
