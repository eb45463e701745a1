#pragma once

#include <QColor>
#include <QObject>

namespace qm {

// The colours the agent panel draws with, by role. The views never name a colour themselves:
// they ask the view-models for a tone and the tone for its palette colour.
namespace panel_tone {
Q_NAMESPACE

enum class Tone {
    accent,         // "#5b3fd9"
    primaryText,    // "#f1f1f5"
    secondaryText,  // "#9a9aa6"
    dimmed,         // "#5a5a64"
    success,        // "#1f9d55"
    errorMark,      // "#d94f4f"
    standardRed,
    standardOrange,
    panel,          // "#1f1f27"
    surface,        // "#14141a"
    track,          // "#2d2d38"
    window,         // "#16161c"
};
Q_ENUM_NS(Tone)

} // namespace panel_tone

using panel_tone::Tone;

// The palette colour of a tone.
QColor toneColor(Tone tone);

} // namespace qm
