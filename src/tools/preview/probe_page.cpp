/*
 * Turns console messages into signals by trying two parsers in turn, and gives page dialogs a
 * fixed negative answer.
 */
#include "tools/preview/probe_page.h"

#include "tools/preview/page_scripts.h"

namespace qm {

void ProbePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&)
{
    if (const auto report = pagescripts::parseProbeMessage(message))
        Q_EMIT probeMessage(report->kind, report->text);
    else if (const auto url = pagescripts::parseDocumentStart(message))
        Q_EMIT documentStarted(*url);
}

void ProbePage::javaScriptAlert(const QUrl&, const QString&) {}

bool ProbePage::javaScriptConfirm(const QUrl&, const QString&)
{
    return false;
}

// False counts as a cancelled prompt, so the result string is left as it came.
bool ProbePage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*)
{
    return false;
}

QStringList ProbePage::chooseFiles(FileSelectionMode, const QStringList&, const QStringList&)
{
    return {};
}

} // namespace qm
