/*
 * Maps a risk level to the icon, colour and badge of an approval card, and decides whether its
 * approval may go through.
 */
#include "ui/agent/approval_look.h"

#include "ui/agent/panel_texts.h"

namespace qm {

RiskLook riskLook(RiskLevel level)
{
    const QString badge = riskLevelText(level).toUpper();
    switch (level) {
    case RiskLevel::read:
        return {QStringLiteral("eye"), Tone::success, badge};
    case RiskLevel::write:
        return {QStringLiteral("pencil"), Tone::standardOrange, badge};
    case RiskLevel::execute:
        return {QStringLiteral("terminal"), Tone::accent, badge};
    case RiskLevel::destructive:
        return {QStringLiteral("exclamationmark.triangle.fill"), Tone::standardRed, badge};
    }
    // A value that none of the cases names ends here and gets the look of execute, not the milder
    // one of read.
    return {QStringLiteral("terminal"), Tone::accent, badge};
}

bool approveEnabled(RiskLevel level, const QString& typedConfirmation)
{
    return level != RiskLevel::destructive || typedConfirmation == QStringView(panel_texts::kDeleteWord);
}

} // namespace qm
