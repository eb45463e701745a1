#include "agent/probe_preview_checker.h"

#include "platform/logging.h"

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
            qCWarning(lcAgentSession) << "Page check ended without an outcome:" << filePath;
            done({false, QStringLiteral("The page check did not finish.")});
        });
}

std::shared_ptr<PreviewChecker> makeProbePreviewChecker()
{
    // The preview probe plugs in here: a FuturePreviewChecker whose run() passes the page's file
    // URL and the time-out to the probe's run() and maps its diagnostics to
    // {hasProblems(), summary()}.
    return nullptr;
}

} // namespace qm
