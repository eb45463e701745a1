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
    int consoleErrorsLeftOut = 0;     // errors past kMaxConsoleReports, not kept
    int consoleWarningsLeftOut = 0;   // warnings past kMaxConsoleReports, not kept

    // Bounds on what a page's console can put into the report: a page that logs in a loop, or
    // logs megabytes at once, would otherwise fill memory and the model's context.
    static constexpr qsizetype kMaxConsoleReports = 50;         // kept per kind
    static constexpr qsizetype kMaxConsoleReportLength = 2000;  // characters kept of one report
    static constexpr qsizetype kMaxPreviewLength = 4000;        // UTF-16 units of bodyTextPreview

    // Keeps a console report (an error when isError, else a warning) within the bounds above:
    // a longer text is cut and ends in "…", one past the count is only counted.
    void addConsoleReport(bool isError, const QString& text);

    // Sets bodyTextLength and bodyTextPreview from the page's visible text: trimmed of white space
    // at both ends, counted and cut in user-perceived characters (grapheme clusters). The preview
    // is also cut at kMaxPreviewLength units, since one cluster can be any length.
    void setVisibleText(const QString& text);

    // A load error, a console error or a blank canvas. A time-out, warnings or an unreadable
    // canvas alone are not problems.
    bool hasProblems() const;

    // The plain-text report for the model, lines joined by "\n" without a final line feed.
    QString summary() const;

    bool operator==(const PreviewDiagnostics&) const = default;
};

} // namespace qm
