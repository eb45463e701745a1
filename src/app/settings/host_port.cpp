#include "app/settings/host_port.h"

#include <limits>

namespace qm {

namespace {

// An optional sign and one or more ASCII digits, without overflow; anything else gives none.
std::optional<std::int64_t> decimalInteger(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulate towards the negative side, which has one more value than the positive side.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const QChar ch : text) {
        if (ch < u'0' || ch > u'9')
            return std::nullopt;
        const int digit = ch.unicode() - u'0';
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == lowest)
        return std::nullopt;
    return -value;
}

} // namespace

HostPort parseHostPort(const QString& address)
{
    QString text = address.trimmed();
    if (const qsizetype scheme = text.indexOf(QStringLiteral("://")); scheme >= 0)
        text = text.mid(scheme + 3);
    if (const qsizetype slash = text.indexOf(u'/'); slash >= 0)
        text = text.left(slash);
    if (text.isEmpty())
        return {};
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0)
        return {text, std::nullopt};
    HostPort result;
    if (colon > 0)
        result.host = text.left(colon);
    result.port = decimalInteger(QStringView(text).mid(colon + 1));
    return result;
}

std::optional<ManualConnectRequest> manualConnectRequest(const QString& address, const QString& token)
{
    const HostPort parsed = parseHostPort(address);
    if (!parsed.host || !parsed.port)
        return std::nullopt;
    return ManualConnectRequest{*parsed.host, *parsed.port, token.isEmpty() ? std::nullopt : std::optional(token)};
}

} // namespace qm
