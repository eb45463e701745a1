/*
 * Collects the findings of one preview check within fixed limits and turns them into the report
 * for the model. addConsoleReport and setVisibleText do the counting and cutting when data comes
 * in, so summary only has to print what was kept and how much was left out. hasProblems judges the
 * same fields without building the text.
 */
#include "tools/preview/preview_diagnostics.h"

#include <QTextBoundaryFinder>

namespace qm {

void PreviewDiagnostics::setVisibleText(const QString& text)
{
    constexpr qsizetype kPreviewLength = 200;
    const QString trimmed = text.trimmed();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    qsizetype count = 0;
    qsizetype previewEnd = trimmed.size();
    // Runs to the end, where toNextBoundary gives -1, even after the preview's end is found,
    // because the full count is reported too. Text of 200 clusters or fewer is previewed whole.
    while (graphemes.toNextBoundary() > 0) {
        if (++count == kPreviewLength)
            previewEnd = graphemes.position();
    }
    bodyTextLength = count;
    // A cut must not split a surrogate pair: if unit 3999 is the first half of one, the preview
    // ends before it.
    if (previewEnd > kMaxPreviewLength)
        previewEnd = trimmed.at(kMaxPreviewLength - 1).isHighSurrogate() ? kMaxPreviewLength - 1 : kMaxPreviewLength;
    bodyTextPreview = trimmed.left(previewEnd);
}

void PreviewDiagnostics::addConsoleReport(bool isError, const QString& text)
{
    QStringList& kept = isError ? consoleErrors : consoleWarnings;
    // The 51st report of a kind is the first to be only counted. The page hook stops sending soon
    // after, which is why summary says "at least".
    if (kept.size() >= kMaxConsoleReports) {
        ++(isError ? consoleErrorsLeftOut : consoleWarningsLeftOut);
        return;
    }
    if (text.size() <= kMaxConsoleReportLength) {
        kept.append(text);
        return;
    }
    qsizetype cut = kMaxConsoleReportLength;
    // The same care for a pair across the cut: 1999 units are then kept, plus the ellipsis.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    kept.append(text.left(cut) + QChar(0x2026));
}

bool PreviewDiagnostics::hasProblems() const
{
    // Comparing the optional with true makes an unreadable canvas count as no problem.
    return loadError.has_value() || !consoleErrors.isEmpty() || (canvasPresent && canvasBlank == true);
}

QString PreviewDiagnostics::summary() const
{
    QStringList lines;
    // A load error comes first, even if the page also reported that it loaded.
    if (loadError)
        lines << QStringLiteral("Page failed to load: ") + *loadError;
    else if (loaded)
        lines << QStringLiteral("Page loaded.");
    else
        lines << QStringLiteral("Page did not finish loading within the timeout.");

    for (const QString& error : consoleErrors)
        lines << QStringLiteral("ERROR: ") + error;
    if (consoleErrorsLeftOut > 0)
        lines << QStringLiteral("(at least %1 more console errors not shown)").arg(consoleErrorsLeftOut);
    // Not claimed after a failed load, where an empty list proves nothing.
    if (consoleErrors.isEmpty() && !loadError)
        lines << QStringLiteral("No JavaScript console errors.");
    for (const QString& warning : consoleWarnings)
        lines << QStringLiteral("warning: ") + warning;
    if (consoleWarningsLeftOut > 0)
        lines << QStringLiteral("(at least %1 more console warnings not shown)").arg(consoleWarningsLeftOut);

    if (canvasPresent) {
        QString canvas = QStringLiteral("A <canvas> (%1×%2").arg(canvasW).arg(canvasH);
        // Absence is tested before the value is read, so the three canvas states each get their
        // own wording.
        if (!canvasBlank)
            canvas += QStringLiteral(") is present (could not inspect its pixels).");
        else if (*canvasBlank)
            canvas += QStringLiteral(") is present but BLANK — nothing has been drawn on it. The render/game loop is "
                                     "probably not running, or the canvas 2D context / sizing isn't set up. The page "
                                     "has no errors but shows nothing.");
        else
            canvas += QStringLiteral(") is present and has content drawn on it.");
        lines << canvas;
    }

    lines << QStringLiteral("Rendered visible-text length: %1 characters.").arg(bodyTextLength);
    if (!bodyTextPreview.isEmpty())
        lines << QStringLiteral("Visible text (first 200 chars): ") + bodyTextPreview;
    return lines.join(QLatin1Char('\n'));
}

} // namespace qm
