#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>

#include <optional>

namespace qm::pagescripts {

// Injected at document creation into every frame, before the page's own scripts: reports
// console.error/console.warn calls, uncaught errors and unhandled promise rejections as tagged
// console messages (see parseProbeMessage), and announces each new top-level document (see
// parseDocumentStart). Defines no global names. A frame reports at most one error and one warning
// past PreviewDiagnostics::kMaxConsoleReports, cuts texts one character past its
// kMaxConsoleReportLength, and passes only its first few console messages on to the engine.
QString consoleHook();

// Evaluated once per check: a JSON text with the page's visible text and the state of its
// first canvas (whether the top-left 120x120 pixels are all identical).
QString snapshot();

// One report of the console hook.
struct ProbeMessage {
    QString kind; // "error", "warn", or any other kind a page may forge
    QString text;
};

// The report carried by a console message, or nothing when the message is not a well-formed
// report (untagged, not JSON, or without text "kind" and "text").
std::optional<ProbeMessage> parseProbeMessage(const QString& consoleMessage);

// The address of a new top-level document announced by the console hook, or nothing when the
// message is no such announcement.
std::optional<QUrl> parseDocumentStart(const QString& consoleMessage);

// What the snapshot script found.
struct PageSnapshot {
    QString text;                    // visible text as the page gave it
    bool canvasPresent = false;
    int canvasW = 0;
    int canvasH = 0;
    std::optional<bool> canvasBlank; // absent when the pixels could not be read
};

// Reads the snapshot script's result; anything but a JSON object text gives the empty snapshot.
PageSnapshot parseSnapshot(const QVariant& result);

} // namespace qm::pagescripts
