#pragma once

#include "model/tool_types.h"
#include "ui/agent/panel_tone.h"

#include <QString>

namespace qm {

// How an approval card marks a risk level.
struct RiskLook {
    QString symbol; // icon name
    Tone tone;      // risk colour: icon, badge text, outline (30 %) and badge fill (15 %)
    QString badge;  // the level's name in upper case

    bool operator==(const RiskLook&) const = default;
};

RiskLook riskLook(RiskLevel level);

// Whether "Approve" may be pressed: always, except for a destructive request whose typed
// confirmation is not exactly "DELETE" (case-sensitive, not trimmed).
bool approveEnabled(RiskLevel level, const QString& typedConfirmation);

} // namespace qm
