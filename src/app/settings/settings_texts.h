/*
 * Gathers the window's wording as shared constants, plus functions that build the low-memory
 * sentences around values the caller has already formatted. The variables are inline, so several
 * source files can include this header and still share one object for each text.
 */
#pragma once

#include <QString>

// The settings window's own texts, in one place (Linux wording).
namespace qm::settings_texts {

inline const QString onThisComputer = QStringLiteral("On this computer");
inline const QString onDeviceFooter = QString::fromUtf8(
    "Quillmoor runs a coding model directly on this computer. Fully private, no server needed \u2014 recommended.");
inline const QString modelServer = QStringLiteral("Model server");
// Carries its own spaces, so currentlyUsingText() joins the parts without adding any.
inline const QString modelSeparator = QString::fromUtf8(" \u00B7 ");
inline const QString diskUsed = QStringLiteral("Disk used");

inline const QString advancedTitle = QString::fromUtf8("Advanced \u2014 use a model server");
inline const QString advancedIntro = QString::fromUtf8(
    "Use a model served by Sablewren Serve, Ollama, or LM Studio \u2014 on this computer or elsewhere on your network.");
inline const QString switchBack = QStringLiteral("Switch back to this computer");
// Shown when connectCustom() gets no host and port out of the typed address.
inline const QString badAddress = QStringLiteral("Enter address as host:port, e.g. 192.168.1.10:1234");
inline const QString connecting = QString::fromUtf8("Connecting\u2026");
inline const QString connected = QStringLiteral("Connected");

// "Tight for 16 GB RAM — needs ~22.1 GB once the chat grows; may run out of memory."
inline QString lowMemoryWarning(const QString& physical, const QString& need)
{
    // The amounts are inserted as they come, so they must already carry their unit, such as "16
    // GB".
    return QStringLiteral("Tight for ") + physical + QString::fromUtf8(" RAM \u2014 needs ~") + need +
           QStringLiteral(" once the chat grows; may run out of memory.");
}

inline QString lowMemoryTitle(const QString& displayName)
{
    return QStringLiteral("Not enough memory for ") + displayName;
}

// Takes need, usable, physical, whereas lowMemoryWarning() takes physical first. All are strings,
// so the compiler cannot catch a swap, and the sentence would simply state the wrong figures.
inline QString lowMemoryMessage(const QString& need, const QString& usable, const QString& physical)
{
    return QStringLiteral("This model needs roughly ") + need +
           QStringLiteral(" once the conversation grows, but only about ") + usable +
           QStringLiteral(" is safely usable on this ") + physical +
           QStringLiteral(" computer (after the system and other apps). It may crash with an out-of-memory error "
                          "mid-task. A smaller model (e.g. the 14B) is recommended here.");
}

} // namespace qm::settings_texts
