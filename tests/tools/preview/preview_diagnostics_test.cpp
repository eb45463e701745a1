/*
 * Checks the report object by itself, without a browser: how its fields become a summary and a
 * verdict, how console reports are bounded, and how visible text is measured. The expected
 * summaries are compared in full, so wording and line order are fixed here: load state, errors,
 * warnings, canvas, then text length and preview. Errors, a load failure or a blank canvas make a
 * problem; warnings or a time-out alone do not. Console reports and visible text go through
 * setters that apply the limits, while the summary cases mostly fill the fields directly.
 */
#include "tools/preview/preview_diagnostics.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Begins with the bracket that closes the canvas size, so an expected line is "A <canvas>
// (300×150" followed by this text.
const QString kBlankSentence =
    ") is present but BLANK — nothing has been drawn on it. The render/game loop is probably not running, or the "
    "canvas 2D context / sizing isn't set up. The page has no errors but shows nothing.";

// The argument has three states: true for a blank canvas, false for one with content, and absent
// when its pixels could not be read. Of these, only true is a problem.
PreviewDiagnostics canvasPage(std::optional<bool> blank)
{
    PreviewDiagnostics d;
    d.loaded = true;
    d.canvasPresent = true;
    d.canvasBlank = blank;
    d.canvasW = 300;
    d.canvasH = 150;
    return d;
}

TEST(PreviewDiagnosticsTest, SummaryAndProblems)
{
    struct Case {
        const char* name;
        PreviewDiagnostics diagnostics;
        bool problems;
        QString summary;
    };
    PreviewDiagnostics loadedEmpty;
    loadedEmpty.loaded = true;

    // The variants are copied from one another and then changed, so the text set here also appears
    // in the expected summary of errors.
    PreviewDiagnostics clean = loadedEmpty;
    clean.setVisibleText("Hello");

    PreviewDiagnostics errors = clean;
    errors.consoleErrors = {"x 42", "boom (file:///p/game.js:12)"};
    errors.consoleWarnings = {"careful"};

    PreviewDiagnostics warningsOnly;
    warningsOnly.loaded = true;
    warningsOnly.consoleWarnings = {"a", "b"};

    // loaded stays false here, yet the summary must speak of the failure and not of a time-out.
    PreviewDiagnostics failed;
    failed.loadError = "net::ERR_FILE_NOT_FOUND";

    PreviewDiagnostics failedWithError = failed;
    failedWithError.loaded = true; // the load error still leads
    failedWithError.consoleErrors = {"e"};

    // The line about no console errors appears when there are neither errors nor a load failure.
    // Warnings do not suppress it, so it can stand directly above them.
    const std::vector<Case> cases = {
        {"clean page with text", clean, false,
         "Page loaded.\nNo JavaScript console errors.\nRendered visible-text length: 5 characters.\n"
         "Visible text (first 200 chars): Hello"},
        {"empty page leaves out the preview line", loadedEmpty, false,
         "Page loaded.\nNo JavaScript console errors.\nRendered visible-text length: 0 characters."},
        {"time-out alone is no problem", PreviewDiagnostics{}, false,
         "Page did not finish loading within the timeout.\nNo JavaScript console errors.\n"
         "Rendered visible-text length: 0 characters."},
        {"errors then warnings", errors, true,
         "Page loaded.\nERROR: x 42\nERROR: boom (file:///p/game.js:12)\nwarning: careful\n"
         "Rendered visible-text length: 5 characters.\nVisible text (first 200 chars): Hello"},
        {"warnings alone are no problem", warningsOnly, false,
         "Page loaded.\nNo JavaScript console errors.\nwarning: a\nwarning: b\n"
         "Rendered visible-text length: 0 characters."},
        {"load failure drops the no-errors line", failed, true,
         "Page failed to load: net::ERR_FILE_NOT_FOUND\nRendered visible-text length: 0 characters."},
        {"load failure leads over loaded", failedWithError, true,
         "Page failed to load: net::ERR_FILE_NOT_FOUND\nERROR: e\nRendered visible-text length: 0 characters."},
        {"blank canvas is a problem", canvasPage(true), true,
         "Page loaded.\nNo JavaScript console errors.\nA <canvas> (300×150" + kBlankSentence +
             "\nRendered visible-text length: 0 characters."},
        {"drawn canvas", canvasPage(false), false,
         "Page loaded.\nNo JavaScript console errors.\nA <canvas> (300×150) is present and has content drawn on "
         "it.\nRendered visible-text length: 0 characters."},
        {"unreadable canvas is no problem", canvasPage(std::nullopt), false,
         "Page loaded.\nNo JavaScript console errors.\nA <canvas> (300×150) is present (could not inspect its "
         "pixels).\nRendered visible-text length: 0 characters."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.diagnostics.hasProblems(), c.problems) << c.name;
        EXPECT_EQ(c.diagnostics.summary(), c.summary) << c.name;
    }
}

TEST(PreviewDiagnosticsTest, ConsoleReportsAreKeptWithinBounds)
{
    PreviewDiagnostics d;
    d.loaded = true;
    const qsizetype limit = PreviewDiagnostics::kMaxConsoleReportLength;
    // A long text is cut, never inside a surrogate pair.
    d.addConsoleReport(true, QString(limit - 1, 'a') + QString::fromUtf8("😀") + "tail");
    // Exactly at the limit, so it is kept whole and gets no ellipsis.
    d.addConsoleReport(true, QString(limit, 'b'));
    // The emoji takes two UTF-16 units, at positions limit - 1 and limit. A cut at limit would
    // keep half of it, so the cut moves back by one before the ellipsis is added.
    EXPECT_EQ(d.consoleErrors[0], QString(limit - 1, 'a') + QChar(0x2026));
    EXPECT_EQ(d.consoleErrors[1], QString(limit, 'b'));
    for (int i = 0; i < 60; ++i)
        d.addConsoleReport(true, QString("e%1").arg(i));
    for (int i = 0; i < 51; ++i)
        d.addConsoleReport(false, QString("w%1").arg(i));
    EXPECT_EQ(d.consoleErrors.size(), PreviewDiagnostics::kMaxConsoleReports);
    // Two long texts and e0 to e59 make 62 errors. With 50 kept, 12 are left out and the last one
    // kept is e47.
    EXPECT_EQ(d.consoleErrorsLeftOut, 12);
    // Warnings have a limit of their own: 51 arrive, w0 to w49 are kept and one is left out.
    EXPECT_EQ(d.consoleWarningsLeftOut, 1);
    EXPECT_TRUE(d.hasProblems());
    // The note on omitted errors stands between the errors and the first warning, so each kind is
    // followed by its own count.
    EXPECT_TRUE(d.summary().contains("\nERROR: e47\n(at least 12 more console errors not shown)\nwarning: w0\n"));
    EXPECT_TRUE(d.summary().contains("\nwarning: w49\n(at least 1 more console warnings not shown)\nRendered"));
}

TEST(PreviewDiagnosticsTest, VisibleTextCountsUserPerceivedCharacters)
{
    struct Case {
        const char* name;
        QString text;
        qsizetype length;
        QString preview;
    };
    const QString a250(250, QLatin1Char('a'));
    // Three emoji of two UTF-16 units each and two zero-width joiners: 8 units that a reader sees
    // as one character.
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    const QString accented = QString::fromUtf8("e\xCC\x81"); // e + combining acute
    QString graphemes;
    // Alternates clusters of two and eight units. The length must come out as 201, and the first
    // 200 clusters, 1,000 UTF-16 units in all, must fit the preview uncut.
    for (int i = 0; i < 201; ++i)
        graphemes += i % 2 ? family : accented;
    QString first200;
    for (int i = 0; i < 200; ++i)
        first200 += i % 2 ? family : accented;

    // In the last case x and its marks form one cluster and " end" adds four, hence 5. The preview
    // is bounded in UTF-16 units too, so x and kMaxPreviewLength - 1 marks fill it.
    const std::vector<Case> cases = {
        {"surrounding blank lines are trimmed", "\n\n  " + a250 + " \n\t\n", 250, a250.left(200)},
        {"empty", "", 0, ""},
        {"only white space", " \n\r\n\t ", 0, ""},
        {"clusters count once", graphemes, 201, first200},
        // One cluster of a million combining marks must not put megabytes into the report.
        {"an endless cluster is cut", "x" + QString(1'000'000, QChar(0x0301)) + " end", 5,
         "x" + QString(PreviewDiagnostics::kMaxPreviewLength - 1, QChar(0x0301))},
    };
    for (const Case& c : cases) {
        PreviewDiagnostics d;
        d.setVisibleText(c.text);
        EXPECT_EQ(d.bodyTextLength, c.length) << c.name;
        EXPECT_EQ(d.bodyTextPreview, c.preview) << c.name;
    }
}

} // namespace
} // namespace qm
