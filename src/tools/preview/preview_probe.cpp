#include "tools/preview/preview_probe.h"

#include "platform/logging.h"
#include "tools/file_access.h"
#include "tools/preview/folder_request_guard.h"
#include "tools/preview/page_scripts.h"
#include "tools/preview/probe_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>

namespace qm {
namespace {

constexpr double kLongestTimeoutSeconds = 3600;

std::chrono::milliseconds timeoutFrom(double seconds)
{
    if (!(seconds > 0)) // also not a number
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::llround(std::min(seconds, kLongestTimeoutSeconds) * 1000));
}

const QUrl kBlankPage(QStringLiteral("about:blank"));

bool sameDocument(const QUrl& a, const QUrl& b)
{
    if (a.isLocalFile() && b.isLocalFile())
        return QDir::cleanPath(a.toLocalFile()) == QDir::cleanPath(b.toLocalFile());
    return a.adjusted(QUrl::RemoveFragment) == b.adjusted(QUrl::RemoveFragment);
}

// Deletes the shared probe only while the application object exists; at process exit without
// one, the web engine is already gone and the probe is left to the system.
struct SharedProbeDeleter {
    void operator()(PreviewProbe* probe) const
    {
        if (QCoreApplication::instance())
            delete probe;
    }
};

// Why a local path cannot be checked as a page: the engine would list a folder, and wait on a
// FIFO or read a device for ever. Empty for a regular file or a missing one (the load reports it).
QString notAPage(const QUrl& url)
{
    if (!url.isLocalFile())
        return {};
    switch (pathKind(url.toLocalFile())) {
    case PathKind::folder:
        return QStringLiteral("The path is a folder, not a file.");
    case PathKind::other:
        return QStringLiteral("The path is not a regular file (it may be a FIFO, a device or a socket).");
    case PathKind::file:
    case PathKind::missing:
        break;
    }
    return {};
}

// What the model is told when the page's renderer process ends during a check.
QString rendererEndedText(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    switch (status) {
    case QWebEnginePage::CrashedTerminationStatus:
        return QStringLiteral("The page crashed its renderer process (it may have run out of memory).");
    case QWebEnginePage::KilledTerminationStatus:
        return QStringLiteral("The page's renderer process was killed (it may have run out of memory).");
    case QWebEnginePage::NormalTerminationStatus:
    case QWebEnginePage::AbnormalTerminationStatus:
        break;
    }
    return QStringLiteral("The page's renderer process ended unexpectedly (exit code %1).").arg(exitCode);
}

} // namespace

PreviewProbe& PreviewProbe::shared()
{
    static std::unique_ptr<PreviewProbe, SharedProbeDeleter> instance;
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    if (!instance) {
        instance.reset(new PreviewProbe);
        // A normal quit ends the probe while the GUI is still whole.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { instance.reset(); });
        // Otherwise the application object's destruction does: the page goes before the web engine
        // shuts down, while the view is left to the end of the process, because Qt Quick has
        // already shut down the renderer it would need to destroy itself.
        qAddPostRoutine([] {
            if (!instance)
                return;
            instance->m_page.reset();
            (void)instance->m_view.release();
            instance.reset();
        });
    }
    return *instance;
}

PreviewProbe::PreviewProbe(QObject* parent)
    : QObject(parent)
    , m_guard(std::make_unique<FolderRequestGuard>())
    , m_profile(std::make_unique<QWebEngineProfile>()) // off the record
{
    m_profile->setUrlRequestInterceptor(m_guard.get());
    QWebEngineSettings* settings = m_profile->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // Popups are blocked by the engine: each window a page asked for cost the GUI thread a
    // round trip, and a page that opened them in a loop never finished loading.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

    QWebEngineScript hook;
    hook.setName(QStringLiteral("qmProbe console hook"));
    hook.setSourceCode(pagescripts::consoleHook());
    hook.setInjectionPoint(QWebEngineScript::DocumentCreation);
    hook.setWorldId(QWebEngineScript::MainWorld); // the page's own console must be hooked
    hook.setRunsOnSubFrames(true);
    m_profile->scripts()->insert(hook);

    for (QTimer* timer : {&m_blankTimer, &m_loadTimer, &m_settleTimer, &m_inspectTimer})
        timer->setSingleShot(true);
    connect(&m_blankTimer, &QTimer::timeout, this, [this] {
        if (m_pageFresh) {
            qCWarning(lcPreviewProbe) << "the page's renderer did not start in time; checking anyway";
            blankShown();
        } else {
            qCWarning(lcPreviewProbe) << "the last checked page could not be left; replacing it";
            replacePage();
        }
    });
    connect(&m_loadTimer, &QTimer::timeout, this, &PreviewProbe::endWait);
    connect(&m_settleTimer, &QTimer::timeout, this, &PreviewProbe::inspect);
    connect(&m_inspectTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcPreviewProbe) << "the page did not answer the inspection; replacing it";
        m_replacePage = true;
        finish({});
    });
    createPage();
}

PreviewProbe::~PreviewProbe()
{
    // A page being destroyed answers its pending scripts; they must find no check running.
    m_phase = Phase::Idle;
    m_current.reset();
    m_page.reset();
    m_view.reset();
}

void PreviewProbe::createPage()
{
    m_view = std::make_unique<QWebEngineView>();
    m_view->setAttribute(Qt::WA_DontShowOnScreen);
    m_view->resize(800, 600);
    m_page = std::make_unique<ProbePage>(m_profile.get());
    m_view->setPage(m_page.get());
    connect(m_page.get(), &QWebEnginePage::loadingChanged, this, &PreviewProbe::onLoadingChanged);
    connect(m_page.get(), &ProbePage::probeMessage, this, &PreviewProbe::onProbeMessage);
    connect(m_page.get(), &ProbePage::documentStarted, this, &PreviewProbe::onDocumentStarted);
    connect(m_page.get(), &QWebEnginePage::renderProcessTerminated, this, &PreviewProbe::onRendererEnded);
    // The first load puts the page's drawing surface into the view. Done before the view is
    // shown, the view's window is made for it once; added to a shown view, the window is made
    // again and then appears on screen over the user's windows.
    // Its end also tells that the page's renderer has started.
    m_pageBlank = false;
    m_pageFresh = true;
    m_blankTimer.start(kBlankPageLimit);
    m_page->setUrl(kBlankPage);
    // A page without a shown view counts as hidden: no animation frames, no canvas drawing.
    m_view->show();
}

void PreviewProbe::replacePage()
{
    m_page.reset(); // before its view
    m_view.reset();
    createPage();
}

void PreviewProbe::showBlank()
{
    m_pageBlank = false;
    m_pageFresh = false;
    m_blankTimer.start(kBlankPageLimit);
    m_page->load(kBlankPage);
}

void PreviewProbe::blankShown()
{
    if (std::exchange(m_pageBlank, true))
        return;
    m_blankTimer.stop();
    // Outside the page's callback: the next check loads on it.
    QMetaObject::invokeMethod(this, &PreviewProbe::startNext, Qt::QueuedConnection);
}

QFuture<PreviewDiagnostics> PreviewProbe::run(const QUrl& fileUrl, double timeoutSeconds)
{
    auto promise = std::make_shared<QPromise<PreviewDiagnostics>>();
    promise->start();
    QFuture<PreviewDiagnostics> future = promise->future();
    // Queued even on the probe's own thread, so checks keep the order in which they were asked for.
    QMetaObject::invokeMethod(
        this, [this, check = Check{fileUrl, timeoutFrom(timeoutSeconds), promise}] { enqueue(check); },
        Qt::QueuedConnection);
    return future;
}

QFuture<PreviewDiagnostics> PreviewProbe::run(const QString& path, double timeoutSeconds)
{
    return run(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()), timeoutSeconds);
}

void PreviewProbe::enqueue(Check check)
{
    m_queue.push_back(std::move(check));
    startNext();
}

void PreviewProbe::startNext()
{
    if (m_current)
        return;
    // Never while a check runs on the page: a check asked for as the last one ended may come
    // here before the replacement that finish() queued.
    if (std::exchange(m_replacePage, false))
        replacePage();
    else if (std::exchange(m_leavePage, false))
        showBlank();
    if (m_queue.empty() || !m_pageBlank)
        return;
    m_current = std::move(m_queue.front());
    m_queue.pop_front();

    ++m_generation;
    m_console = {};
    m_loadFinished = false;
    m_loadError.reset();
    m_documentStarted = false;
    m_pageBlank = false;
    m_phase = Phase::Loading;

    if (const QString problem = notAPage(m_current->url); !problem.isEmpty()) {
        // The page stays on about:blank for the next check.
        m_pageBlank = true;
        m_loadError = problem;
        finish({});
        m_leavePage = false;
        return;
    }
    m_guard->allowPage(m_current->url);
    m_loadTimer.start(m_current->timeout);
    m_page->load(m_current->url);
}

void PreviewProbe::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (m_phase == Phase::Idle && !m_pageBlank && info.url() == kBlankPage &&
        info.status() != QWebEngineLoadingInfo::LoadStartedStatus) {
        blankShown();
        return;
    }
    // Only the outcome of the requested page's own navigation counts; an earlier page's late
    // reports and the start of loading (not reported while another load runs) do not.
    if (m_phase == Phase::Idle || !sameDocument(info.url(), m_current->url))
        return;
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !info.isErrorPage()) {
        m_loadFinished = true;
        endWait();
    } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
        m_loadError = info.errorString().isEmpty()
                          ? QStringLiteral("The page could not be loaded (error %1).").arg(info.errorCode())
                          : info.errorString();
        endWait();
    }
}

void PreviewProbe::onRendererEnded(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    qCWarning(lcPreviewProbe) << "the page's renderer process ended, status" << status << "exit code" << exitCode;
    // The page shows nothing any more and cannot be inspected; the next check gets a fresh one.
    m_replacePage = true;
    if (m_phase == Phase::Idle) {
        if (!m_current)
            QMetaObject::invokeMethod(this, &PreviewProbe::startNext, Qt::QueuedConnection);
        return;
    }
    m_loadError = rendererEndedText(status, exitCode);
    finish({});
}

void PreviewProbe::onDocumentStarted(const QUrl& url)
{
    if (m_phase != Phase::Idle && sameDocument(url, m_current->url))
        m_documentStarted = true;
}

void PreviewProbe::onProbeMessage(const QString& kind, const QString& text)
{
    // Reports that come before the requested document exists belong to the page shown before.
    if (m_phase == Phase::Idle || !m_documentStarted)
        return;
    m_console.addConsoleReport(kind == QLatin1String("error"), text);
}

void PreviewProbe::endWait()
{
    if (m_phase != Phase::Loading)
        return;
    m_loadTimer.stop();
    if (m_loadFinished && !m_loadError) {
        m_phase = Phase::Settling;
        m_settleTimer.start(kSettleTime);
    } else if (m_loadError || !m_documentStarted) {
        // Whatever the page shows now is not the requested page.
        finish({});
    } else {
        inspect();
    }
}

void PreviewProbe::inspect()
{
    m_phase = Phase::Inspecting;
    m_inspectTimer.start(kInspectionLimit);
    const quint64 generation = m_generation;
    m_page->runJavaScript(pagescripts::snapshot(), QWebEngineScript::ApplicationWorld,
                          [this, generation](const QVariant& result) {
                              if (generation != m_generation || m_phase != Phase::Inspecting)
                                  return;
                              m_inspectTimer.stop();
                              finish(pagescripts::parseSnapshot(result));
                          });
}

void PreviewProbe::finish(const pagescripts::PageSnapshot& snapshot)
{
    PreviewDiagnostics outcome = m_console;
    outcome.loaded = m_loadFinished;
    outcome.loadError = m_loadError;
    outcome.setVisibleText(snapshot.text);
    outcome.canvasPresent = snapshot.canvasPresent;
    outcome.canvasBlank = snapshot.canvasBlank;
    outcome.canvasW = snapshot.canvasW;
    outcome.canvasH = snapshot.canvasH;

    for (QTimer* timer : {&m_loadTimer, &m_settleTimer, &m_inspectTimer})
        timer->stop();
    m_phase = Phase::Idle;
    // A page still loading (or stuck) after its check is in no state to serve the next one.
    if (!m_loadFinished && !m_loadError)
        m_replacePage = true;
    // Otherwise it is left for about:blank, so it stops running and the next check starts there.
    m_leavePage = !m_replacePage;
    const Check done = *std::exchange(m_current, std::nullopt);
    done.promise->addResult(outcome);
    done.promise->finish();
    // Outside any callback of the page, which may be about to be replaced.
    QMetaObject::invokeMethod(this, &PreviewProbe::startNext, Qt::QueuedConnection);
}

} // namespace qm
