#pragma once

#include <QString>

#include <functional>

namespace qm {

// The outcome of loading a written HTML page, as the loop uses it.
struct PreviewCheckResult {
    bool hasProblems = false; // a load failure, console errors or a blank canvas
    QString summary;          // the report shown in the transcript and sent to the model
};

// Loads a page and inspects it; supplied by the session (the preview probe lives on the GUI thread).
class PreviewChecker {
public:
    virtual ~PreviewChecker() = default;

    // Called on the GUI thread: starts a check of the file at the absolute path, giving the page
    // `timeoutSeconds` to load, and calls `done` exactly once (on any thread) with the outcome.
    virtual void check(const QString& filePath, double timeoutSeconds,
                       std::function<void(PreviewCheckResult)> done) = 0;
};

} // namespace qm
