#pragma once

#include "tools/preview/preview_diagnostics.h"

#include <QFuture>
#include <QUrl>

namespace qm {

// Checks a written HTML page; the agent loop uses it, tests can put a fake in its place.
class PreviewChecker {
public:
    virtual ~PreviewChecker() = default;

    // Starts a check of the local HTML page at fileUrl, waiting at most timeoutSeconds for it to
    // load. Never fails: a missing or broken page is described in the outcome.
    virtual QFuture<PreviewDiagnostics> run(const QUrl& fileUrl, double timeoutSeconds) = 0;
};

} // namespace qm
