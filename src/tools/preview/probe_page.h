#pragma once

#include <QWebEnginePage>

namespace qm {

// The probe's page: passes on the console hook's reports and drops every other console message.
// Nobody watches it, so dialogs a page opens are answered at once instead of waiting for a user.
class ProbePage final : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

Q_SIGNALS:
    // A report of the console hook from any frame of the page.
    void probeMessage(const QString& kind, const QString& text);
    // A new top-level document has been created, before any of its own scripts ran.
    void documentStarted(const QUrl& url);

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& message) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& message) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& message, const QString& defaultValue,
                          QString* result) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;
};

} // namespace qm
