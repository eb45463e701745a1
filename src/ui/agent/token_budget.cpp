/*
 * Derives the bar's length, colours and label from two counts, with the colours decided by the
 * clamped fraction.
 */
#include "ui/agent/token_budget.h"

#include <algorithm>

namespace qm {

double TokenBudget::fraction() const
{
    if (limit <= 0)
        return 0.0;
    return std::clamp(static_cast<double>(used) / static_cast<double>(limit), 0.0, 1.0);
}

Tone TokenBudget::barTone() const
{
    if (limit <= 0)
        return Tone::accent;
    const double f = fraction();
    // The bounds are exclusive: 90 of 100 is still orange, and 91 of 100 is red.
    if (f > 0.9)
        return Tone::standardRed;
    if (f > 0.7)
        return Tone::standardOrange;
    return Tone::accent;
}

Tone TokenBudget::counterTone() const
{
    return fraction() > 0.7 ? Tone::standardOrange : Tone::secondaryText;
}

QString TokenBudget::counterText() const
{
    return QString::number(used) + u'/' + QString::number(limit);
}

} // namespace qm
