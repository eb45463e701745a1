#include "app/settings/byte_count_text.h"

#include <array>
#include <cmath>

namespace qm {

namespace {

struct Unit {
    const char* name;
    int fractionDigits;
};

constexpr std::array<Unit, 6> kUnits{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

// A non-negative value rounded to `digits` fraction digits, without trailing zeros.
QString decimalText(double value, int digits)
{
    const double scale = std::pow(10.0, digits);
    const double rounded = std::round(value * scale) / scale;
    QString text = QString::number(rounded, 'f', digits);
    QString fraction;
    if (const qsizetype dot = text.indexOf(u'.'); dot >= 0) {
        fraction = text.mid(dot + 1);
        text.truncate(dot);
        while (fraction.endsWith(u'0'))
            fraction.chop(1);
    }
    return fraction.isEmpty() ? text : text + u'.' + fraction;
}

} // namespace

QString byteCountText(std::int64_t bytes, ByteCountStyle style)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    // The magnitude as unsigned, so the lowest 64-bit value has one too.
    const std::uint64_t magnitude = bytes < 0 ? std::uint64_t(0) - std::uint64_t(bytes) : std::uint64_t(bytes);
    const double base = style == ByteCountStyle::memory ? 1024.0 : 1000.0;
    if (magnitude < 1000)
        return sign + QString::number(magnitude) + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));

    double value = double(magnitude) / base;
    std::size_t unit = 0;
    // Move up while the value, once rounded for its unit, would need four integer digits.
    while (unit + 1 < kUnits.size()) {
        const double scale = std::pow(10.0, kUnits[unit].fractionDigits);
        if (std::round(value * scale) / scale < 1000.0)
            break;
        value /= base;
        ++unit;
    }
    return sign + decimalText(value, kUnits[unit].fractionDigits) + u' ' + QLatin1String(kUnits[unit].name);
}

} // namespace qm
