#pragma once

#include <QString>

// The texts an agent session adds to its transcript.
namespace qm::session_texts {

// Followed by the new model's display name.
inline const QString kModelSwitchStart = QStringLiteral("Now using ");

// Around the stall time-out in whole seconds.
inline const QString kStallStart = QStringLiteral("Generation stalled — no output for ");
inline const QString kStallEnd = QStringLiteral(
    " seconds, so I stopped. Try again, or switch to a faster model (e.g. Qwen3 30B-A3B).");

inline const QString kEmptyResponse = QStringLiteral(
    "I didn't produce a response that time. Try sending again, or rephrase your request.");

// Opens the transcript row that gives a failed run's reason (the header's mark for it says only
// this much).
inline const QString kRunFailedStart = QStringLiteral("Something went wrong: ");

// What the session shows while its messages cannot be stored, with the store's reason.
inline QString conversationNotSaved(const QString& reason)
{
    return QStringLiteral("Couldn\u2019t save this conversation (%1). Quillmoor keeps trying; until then new messages live only in memory.")
        .arg(reason);
}

// Followed by the store's error.
inline const QString kHistoryUnreadable = QStringLiteral("This conversation could not be read from the session store: ");

} // namespace qm::session_texts
