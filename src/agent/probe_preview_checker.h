#pragma once

#include "agent/preview_checker.h"

#include <QFuture>
#include <QString>

#include <functional>
#include <memory>

namespace qm {

// A page checker over an asynchronous page check that answers with a future (the preview
// probe's way): each check() calls `run` on the GUI thread and reports when the future finishes.
// A future cancelled without a result reports a check that did not finish, with no problems.
class FuturePreviewChecker final : public PreviewChecker {
public:
    using Run = std::function<QFuture<PreviewCheckResult>(const QString& filePath, double timeoutSeconds)>;

    explicit FuturePreviewChecker(Run run);

    void check(const QString& filePath, double timeoutSeconds, std::function<void(PreviewCheckResult)> done) override;

private:
    Run m_run;
};

// The page checker a session uses when it is given none: the preview probe of the process.
std::shared_ptr<PreviewChecker> makeProbePreviewChecker();

} // namespace qm
