#pragma once

#include "model/conversation.h"
#include "ui/agent/panel_tone.h"

#include <QObject>
#include <QString>

#include <optional>

namespace qm {

namespace panel_enums {
Q_NAMESPACE

// What became of one tool call, as its transcript row shows it.
enum class ToolRowStatus { pending, running, succeeded, failed };
Q_ENUM_NS(ToolRowStatus)

// The header's status mark.
enum class StatusMark { filledCircle, spinningRing, outlinedCircle };
Q_ENUM_NS(StatusMark)

} // namespace panel_enums

using panel_enums::StatusMark;
using panel_enums::ToolRowStatus;

// A call with a result shows that result (an error, a denial included, is a failure); a call
// still waiting for approval is pending; a call without result runs while the session streams.
ToolRowStatus toolRowStatus(std::optional<bool> resultIsError, bool awaitingApproval, bool sessionStreaming);

struct ToolRowLook {
    QString symbol; // empty for a spinner
    Tone tone;

    bool operator==(const ToolRowLook&) const = default;
};
ToolRowLook toolRowLook(ToolRowStatus status);

struct StatusLook {
    StatusMark mark;
    Tone tone;
    QString tooltip;

    bool operator==(const StatusLook&) const = default;
};
StatusLook statusLook(AgentStatus::Kind status);

// True when there is something to send: text that is not only blanks, or an image.
bool composerCanSend(const QString& text, int attachmentCount);

// The composer's controls for a session status.
struct ComposerLook {
    bool editorEnabled = true;
    QString placeholder;
    bool attachEnabled = false;
    Tone attachTone = Tone::secondaryText;
    QString attachTooltip;
    QString sendSymbol;
    Tone sendTone = Tone::accent;
    bool sendEnabled = false;

    bool operator==(const ComposerLook&) const = default;
};
ComposerLook composerLook(AgentStatus::Kind status, bool modelSupportsVision, const QString& modelName, bool canSend);

// Return sends (or stops) unless Shift is held, which inserts a line break; Alt, Ctrl and Meta
// do not change that. True when the composer takes the key.
bool returnKeySends(Qt::KeyboardModifiers modifiers);

} // namespace qm
