#pragma once

#include "tools/preview/preview_diagnostics.h"

#include <QFuture>
#include <QUrl>

#include <QObject>
#include <QPromise>
#include <QStringList>
#include <QTimer>
#include <QWebEnginePage>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;

namespace qm {

class FolderRequestGuard;
class ProbePage;
namespace pagescripts {
struct PageSnapshot;
}

// Loads local HTML pages in one off-screen web page (800 by 600, never on screen) and reports
// console errors, load failures, the visible text and whether the first canvas shows anything.
// Lives on the GUI thread; checks are queued and run one at a time in the order they arrive.
// Each check is bounded: the load time-out, 1.2 s of settling after a finished load, and at most
// kInspectionLimit for the inspection. A page that did not answer the inspection or had not
// finished loading is replaced by a fresh one before the next check. Between checks the page
// shows about:blank: the checked page stops running, and the time a fresh page's renderer takes
// to start or the last page takes to be left (seconds on a busy machine) is spent before the next
// check's time-out starts. A page that cannot be left within kBlankPageLimit is replaced; a fresh
// one that does not start in that time is checked anyway.
class PreviewProbe final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kSettleTime{1200};
    static constexpr std::chrono::milliseconds kInspectionLimit{3000};
    static constexpr std::chrono::milliseconds kBlankPageLimit{30000};

    // The one probe of the process, created on first use and kept until the application quits
    // (or its object is destroyed). GUI thread only; needs a QApplication.
    static PreviewProbe& shared();

    // Creates the off-screen page. GUI thread only.
    explicit PreviewProbe(QObject* parent = nullptr);
    ~PreviewProbe() override;

    // Queues a check of the HTML page at fileUrl (a local file; only files in its folder and
    // below may be loaded by it) and returns its outcome as a future. Callable from any thread;
    // the check itself runs on the probe's thread, so a worker may block on the future while
    // the GUI thread goes on. A time-out that is negative or not a number counts as 0, one above
    // an hour as an hour. The future
    // is cancelled without a result only when the probe is destroyed before the check ends.
    QFuture<PreviewDiagnostics> run(const QUrl& fileUrl, double timeoutSeconds);
    // The same for a file path (made absolute against the current folder).
    QFuture<PreviewDiagnostics> run(const QString& path, double timeoutSeconds);

private:
    struct Check {
        QUrl url;
        std::chrono::milliseconds timeout{0};
        std::shared_ptr<QPromise<PreviewDiagnostics>> promise;
    };
    enum class Phase { Idle, Loading, Settling, Inspecting };

    void createPage();
    void replacePage();
    void showBlank();
    void blankShown();
    void enqueue(Check check);
    void startNext();
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onDocumentStarted(const QUrl& url);
    void onRendererEnded(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);
    void onProbeMessage(const QString& kind, const QString& text);
    void endWait();
    void inspect();
    void finish(const pagescripts::PageSnapshot& snapshot);

    // All members belong to the GUI thread. Destroyed in reverse order: the page before its view,
    // both before the profile, the profile before the guard it uses.
    std::unique_ptr<FolderRequestGuard> m_guard;
    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<QWebEngineView> m_view;
    std::unique_ptr<ProbePage> m_page;

    std::deque<Check> m_queue;
    std::optional<Check> m_current;
    Phase m_phase = Phase::Idle;
    quint64 m_generation = 0;        // rises with every check; late script answers are matched against it
    bool m_documentStarted = false;  // the requested page's document exists
    bool m_replacePage = false;      // the page is stuck or still loading: use a fresh one next
    bool m_leavePage = false;        // a check has ended: show about:blank before the next one
    bool m_pageBlank = false;        // the page shows about:blank, ready for a check
    bool m_pageFresh = false;        // the page has shown nothing but about:blank
    bool m_loadFinished = false;
    std::optional<QString> m_loadError;
    PreviewDiagnostics m_console; // the console reports of the current check

    QTimer m_blankTimer;
    QTimer m_loadTimer;
    QTimer m_settleTimer;
    QTimer m_inspectTimer;
};

} // namespace qm
