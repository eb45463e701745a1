#include "ui/agent/panel_tone.h"

namespace qm {

QColor toneColor(Tone tone)
{
    switch (tone) {
    case Tone::accent:
        return QColor(0x5b, 0x3f, 0xd9);
    case Tone::primaryText:
        return QColor(0xf1, 0xf1, 0xf5);
    case Tone::secondaryText:
        return QColor(0x9a, 0x9a, 0xa6);
    case Tone::tertiaryText:
        return QColor(0x5a, 0x5a, 0x64);
    case Tone::success:
        return QColor(0x1f, 0x9d, 0x55);
    case Tone::danger:
        return QColor(0xd9, 0x4f, 0x4f);
    case Tone::standardRed:
        return QColor(0xff, 0x45, 0x3a);
    case Tone::standardOrange:
        return QColor(0xff, 0x9f, 0x0a);
    case Tone::raisedSurface:
        return QColor(0x1f, 0x1f, 0x27);
    case Tone::panelBackground:
        return QColor(0x14, 0x14, 0x1a);
    case Tone::divider:
        return QColor(0x2d, 0x2d, 0x38);
    case Tone::windowBackground:
        return QColor(0x16, 0x16, 0x1c);
    }
    return {};
}

} // namespace qm
