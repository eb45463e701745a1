/*
 * Adapts a page check that returns a future to the callback interface of PreviewChecker.
 * makeProbePreviewChecker() supplies a function that runs the shared probe on a local file and
 * reduces its diagnostics to the two fields the loop uses; check() passes them to done.
 */
#include "agent/probe_preview_checker.h"

#include "platform/logging.h"
#include "tools/preview/preview_probe.h"

#include <QUrl>

namespace qm {

FuturePreviewChecker::FuturePreviewChecker(Run run)
    : m_run(std::move(run))
{
}

void FuturePreviewChecker::check(const QString& filePath, double timeoutSeconds,
                                 std::function<void(PreviewCheckResult)> done)
{
    m_run(filePath, timeoutSeconds)
        .then([done](const PreviewCheckResult& result) { done(result); })
        .onCanceled([done, filePath] {
            // Cancelling skips the then() step, so done is called here instead and the caller
            // still gets an outcome. The false keeps an unfinished check from counting as a page
            // problem.
            qCWarning(lcAgentSession) << "Page check ended without an outcome:" << filePath;
            done({false, QStringLiteral("The page check did not finish.")});
        });
}

std::shared_ptr<PreviewChecker> makeProbePreviewChecker()
{
    return std::make_shared<FuturePreviewChecker>([](const QString& filePath, double timeoutSeconds) {
        return PreviewProbe::shared()
            .run(QUrl::fromLocalFile(filePath), timeoutSeconds)
            .then([](const PreviewDiagnostics& diagnostics) {
                return PreviewCheckResult{diagnostics.hasProblems(), diagnostics.summary()};
            });
    });
}

} // namespace qm
