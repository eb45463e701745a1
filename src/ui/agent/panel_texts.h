/*
 * Holds the agent panel's texts as null-terminated UTF-16 constants, which panel_rules.cpp turns
 * into strings with QString::fromUtf16(). Being inline, each has one definition however many files
 * include it.
 */
#pragma once

// Every text the agent panel shows of its own, in one place.
namespace qm::panel_texts {

inline constexpr char16_t kAgentTitle[] = u"Agent";
inline constexpr char16_t kVisionTooltip[] = u"This model can read images";
inline constexpr char16_t kStop[] = u"Stop";
inline constexpr char16_t kResumeTooltip[] = u"Resume a previous session";
inline constexpr char16_t kNewSession[] = u"New session";
inline constexpr char16_t kStep[] = u"Step";
inline constexpr char16_t kStepTooltip[] = u"Turn-by-turn: pause for approval before every tool call, including reads";
inline constexpr char16_t kNoPreviousSessions[] = u"No previous sessions";
// Brings its own space on both sides, so the joined parts need none.
inline constexpr char16_t kMessagesSeparator[] = u" · ";

inline constexpr char16_t kStatusReady[] = u"Ready";
inline constexpr char16_t kStatusWorking[] = u"Working\u2026";
inline constexpr char16_t kStatusAwaiting[] = u"Waiting for your approval";
inline constexpr char16_t kStatusError[] = u"Something went wrong";

inline constexpr char16_t kThinking[] = u"Thinking";
inline constexpr char16_t kThinkingStreaming[] = u"Thinking\u2026";
// Ends in a space, unlike kThinkingStreaming, so that text can follow directly.
inline constexpr char16_t kWorkingPrefix[] = u"Thinking\u2026 ";

inline constexpr char16_t kDiffShown[] = u"Diff shown in workspace";
inline constexpr char16_t kTypeDelete[] = u"Type DELETE to confirm:";
// The same word is spelled out in kTypeDelete; change both together, or the prompt names a
// different word.
inline constexpr char16_t kDeleteWord[] = u"DELETE";
inline constexpr char16_t kDeny[] = u"Deny";
inline constexpr char16_t kApprove[] = u"Approve";

inline constexpr char16_t kAskPlaceholder[] = u"Ask the agent\u2026";
inline constexpr char16_t kWaitingPlaceholder[] = u"Waiting for your approval\u2026";
inline constexpr char16_t kAttachTooltip[] = u"Attach an image";
// Starts with a space because composerLook() appends it straight to the model name: "Foo" gives
// "Foo can't read images" and so on.
inline constexpr char16_t kNoVisionSuffix[] = u" can't read images \u2014 switch to a vision model";
inline constexpr char16_t kRemove[] = u"Remove";
inline constexpr char16_t kDropHint[] = u"Drop image to attach";

} // namespace qm::panel_texts
