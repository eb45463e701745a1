/*
 * Maps session and tool call state to the symbols, tones, texts and enabled flags the panel shows.
 * The functions keep no state, so equal arguments give equal results. A tool row takes two steps:
 * toolRowStatus() reduces the facts to one status, and toolRowLook() turns that into a symbol and
 * a tone.
 */
#include "ui/agent/panel_rules.h"

#include "ui/agent/panel_texts.h"

namespace qm {

ToolRowStatus toolRowStatus(std::optional<bool> resultIsError, bool awaitingApproval, bool sessionStreaming)
{
    // Asks whether a result exists, not what it holds: an optional containing false enters here
    // and means success, whatever the other two flags say.
    if (resultIsError)
        return *resultIsError ? ToolRowStatus::failed : ToolRowStatus::succeeded;
    if (!awaitingApproval && sessionStreaming)
        return ToolRowStatus::running;
    return ToolRowStatus::pending;
}

ToolRowLook toolRowLook(ToolRowStatus status)
{
    switch (status) {
    case ToolRowStatus::pending:
        return {QString(), Tone::secondaryText};
    case ToolRowStatus::running:
        return {QString(), Tone::accent};
    case ToolRowStatus::succeeded:
        return {QStringLiteral("checkmark.circle.fill"), Tone::success};
    case ToolRowStatus::failed:
        return {QStringLiteral("xmark.circle.fill"), Tone::standardRed};
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new status is not handled.
    return {QString(), Tone::secondaryText};
}

StatusLook statusLook(AgentStatus::Kind status)
{
    switch (status) {
    case AgentStatus::Kind::idle:
        return {StatusMark::filledCircle, Tone::accent, QString::fromUtf16(panel_texts::kStatusReady)};
    case AgentStatus::Kind::streaming:
        return {StatusMark::spinningRing, Tone::accent, QString::fromUtf16(panel_texts::kStatusWorking)};
    case AgentStatus::Kind::awaitingApproval:
        return {StatusMark::outlinedCircle, Tone::accent, QString::fromUtf16(panel_texts::kStatusAwaiting)};
    case AgentStatus::Kind::error:
        return {StatusMark::filledCircle, Tone::danger, QString::fromUtf16(panel_texts::kStatusError)};
    }
    return {StatusMark::filledCircle, Tone::accent, QString::fromUtf16(panel_texts::kStatusReady)};
}

bool composerCanSend(const QString& text, int attachmentCount)
{
    return attachmentCount > 0 || !text.trimmed().isEmpty();
}

ComposerLook composerLook(AgentStatus::Kind status, bool modelSupportsVision, const QString& modelName, bool canSend)
{
    ComposerLook look;
    const bool awaiting = status == AgentStatus::Kind::awaitingApproval;
    const bool streaming = status == AgentStatus::Kind::streaming;
    look.editorEnabled = !awaiting;
    look.placeholder = QString::fromUtf16(awaiting ? panel_texts::kWaitingPlaceholder : panel_texts::kAskPlaceholder);
    look.attachEnabled = modelSupportsVision && !awaiting;
    // The tone follows the model alone, so while approval is awaited a vision model's button is
    // disabled but keeps its secondary tone.
    look.attachTone = modelSupportsVision ? Tone::secondaryText : Tone::tertiaryText;
    look.attachTooltip = modelSupportsVision ? QString::fromUtf16(panel_texts::kAttachTooltip)
                                             : modelName + QString::fromUtf16(panel_texts::kNoVisionSuffix);
    look.sendSymbol = streaming ? QStringLiteral("stop.fill") : QStringLiteral("arrow.up");
    look.sendTone = streaming ? Tone::standardRed : Tone::accent;
    // While streaming, the button stops the session, so it works with an empty composer. While
    // awaiting approval it is off even with text; otherwise `canSend` decides.
    look.sendEnabled = streaming || (!awaiting && canSend);
    return look;
}

bool returnKeySends(Qt::KeyboardModifiers modifiers)
{
    // Looks at the Shift bit alone, so Ctrl+Shift+Return does not send, while Ctrl+Return does.
    return !modifiers.testFlag(Qt::ShiftModifier);
}

} // namespace qm
