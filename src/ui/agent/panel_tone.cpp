/*
 * Translates each tone into the palette colour of the same name, asking the palette on every call,
 * so code that picks a tone needs no colour values.
 */
#include "ui/agent/panel_tone.h"

#include "ui/palette.h"

namespace qm {

QColor toneColor(Tone tone)
{
    switch (tone) {
    case Tone::accent:
        return Palette::accent();
    case Tone::primaryText:
        return Palette::primaryText();
    case Tone::secondaryText:
        return Palette::secondaryText();
    case Tone::tertiaryText:
        return Palette::tertiaryText();
    case Tone::success:
        return Palette::success();
    case Tone::danger:
        return Palette::danger();
    case Tone::standardRed:
        return Palette::standardRed();
    case Tone::standardOrange:
        return Palette::standardOrange();
    case Tone::raisedSurface:
        return Palette::raisedSurface();
    case Tone::panelBackground:
        return Palette::panelBackground();
    case Tone::divider:
        return Palette::divider();
    case Tone::windowBackground:
        return Palette::windowBackground();
    }
    // Only a value outside the enum gets here. A new tone needs its own case above, or it would
    // show as primary text.
    return Palette::primaryText();
}

} // namespace qm
