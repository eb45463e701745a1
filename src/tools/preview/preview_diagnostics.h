#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// The outcome of one preview check of an HTML page.
struct PreviewDiagnostics {
    bool loaded = false;              // the page reported that it finished loading
    std::optional<QString> loadError; // the engine's description of a failed load
    QStringList consoleErrors;        // console errors, uncaught errors, unhandled rejections
    QStringList consoleWarnings;      // console warnings and every other message kind
    QString bodyTextPreview;          // the first 200 characters of the trimmed visible text
    qsizetype bodyTextLength = 0;     // user-perceived characters of the trimmed visible text
    bool canvasPresent = false;       // the document has a <canvas>
    std::optional<bool> canvasBlank;  // absent when the first canvas's pixels could not be read
    int canvasW = 0;                  // the first canvas's width attribute
    int canvasH = 0;                  // the first canvas's height attribute

    // Sets bodyTextLength and bodyTextPreview from the page's visible text: trimmed of white space
    // at both ends, counted and cut in user-perceived characters (grapheme clusters).
    void setVisibleText(const QString& text);

    // A load error, a console error or a blank canvas. A time-out, warnings or an unreadable
    // canvas alone are not problems.
    bool hasProblems() const;

    // The plain-text report for the model, lines joined by "\n" without a final line feed.
    QString summary() const;

    bool operator==(const PreviewDiagnostics&) const = default;
};

} // namespace qm
