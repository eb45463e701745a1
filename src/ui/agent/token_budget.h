#pragma once

#include "ui/agent/panel_tone.h"

#include <QString>

#include <cstdint>

namespace qm {

// The token budget bar's figures for `used` tokens of a `limit`.
struct TokenBudget {
    std::int64_t used = 0;
    std::int64_t limit = 0;

    // used / limit capped at 1; 0 when the limit is 0 or less (a negative use gives 0 too).
    double fraction() const;
    // Red above 0.9, orange above 0.7, else the accent; the accent when there is no limit.
    Tone barTone() const;
    // Orange above 0.7, else the secondary text colour; never red.
    Tone counterTone() const;
    // "used/limit", plain decimals without grouping.
    QString counterText() const;
};

} // namespace qm
