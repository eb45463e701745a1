#pragma once

#include <QColor>
#include <QObject>

namespace qm {

// The palette colours the agent panel's rules choose between (the names of Palette's colours).
// The view-models decide a tone; its colour comes from the palette.
namespace panel_tone {
Q_NAMESPACE

enum class Tone {
    accent,           // "#5b3fd9"
    primaryText,      // "#f1f1f5"
    secondaryText,    // "#9a9aa6"
    tertiaryText,     // "#5a5a64"
    success,          // "#1f9d55"
    danger,           // "#d94f4f"
    standardRed,
    standardOrange,
    raisedSurface,    // "#1f1f27"
    panelBackground,  // "#14141a"
    divider,          // "#2d2d38"
    windowBackground, // "#16161c"
};
Q_ENUM_NS(Tone)

} // namespace panel_tone

using panel_tone::Tone;

// The palette colour of a tone.
QColor toneColor(Tone tone);

} // namespace qm
