/*
 * Downloads, deletes and tracks the catalog's on-device models for the GUI thread. download starts
 * one thread per repository, which reports back by queued calls: postProgress leads to
 * flushProgress, and the end leads to finishDownload. The maps of states and running downloads
 * have no lock and so belong to the GUI thread, while m_pendingProgress is shared with the
 * download threads under m_progressMutex. However a download ends, its thread is joined first,
 * then its pending progress is erased and its promise finished. Whether a model is present is read
 * from its folder.
 */
#include "backends/embedded/embedded_model_manager.h"

#include "backends/embedded/model_folder.h"
#include "backends/embedded/model_folder_lock.h"
#include "backends/embedded/staged_folder.h"
#include "model/settings_file.h"
#include "platform/app_paths.h"
#include "platform/logging.h"
#include "platform/network_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <thread>

namespace qm {

namespace {

// The most often one model's progress is shown.
constexpr qint64 kProgressIntervalMs = 100;

// Runs one download to its end on the calling thread; why it failed, or none.
std::optional<QString> runDownload(NetworkThread& network, const ModelDownloadJob& job, const ModelDownloadLimits& limits,
                                   const std::function<void(double)>& onProgress, const CancellationToken& cancel)
{
    // Failures become text here, because an exception must not leave the download thread. An empty
    // folder, which snapshotURL gives when there is no models root, is refused inside the try so
    // that it shows as a failed download.
    try {
        if (job.folder.isEmpty())
            throw ModelDownloadError(QStringLiteral("There is no folder for on-device models."));
        downloadModelFiles(network, job, limits, onProgress, cancel);
        return std::nullopt;
    } catch (const ModelDownloadError& failure) {
        return failure.message();
    } catch (const std::exception& failure) {
        return QString::fromLocal8Bit(failure.what());
    }
}

// Why a model folder held by someone else cannot be deleted now. Loads hold it shared and a
// download's swap exclusively; a shared hold taken now means only loads are in the way. This
// process's own download has ended by then, so an exclusive holder is another process's.
QString busyFolderReason(const QString& folder, const QString& displayName)
{
    const ModelFolderLock probe(folder, ModelFolderLock::Use::reading, ModelFolderLock::NoWait{});
    if (probe.busy()) {
        return QStringLiteral("%1 is being replaced by a new download in another Quillmoor process. Delete it once that "
                              "download has finished.")
            .arg(displayName);
    }
    return QStringLiteral("%1 is being loaded into memory. Delete it once loading has finished.").arg(displayName);
}

} // namespace

// One download in flight. GUI thread only, except what its thread was given by value.
struct EmbeddedModelManager::RunningDownload {
    // Tells this run from an earlier one of the same repository whose queued end arrives late.
    quint64 serial = 0;
    QString folder;
    CancellationToken cancel;
    QPromise<void> promise;
    QFuture<void> future;
    std::thread thread;
};

EmbeddedModelManager::Config EmbeddedModelManager::defaultConfig()
{
    return {AppPaths::dataPath(QStringLiteral("Models")), ModelHub::defaultBaseUrl(), SettingsFile::defaultPath()};
}

EmbeddedModelManager& EmbeddedModelManager::shared()
{
    static QPointer<EmbeddedModelManager> instance; // GUI thread only
    // QPointer turns null when the application deletes the manager, so a later call makes a new
    // one instead of returning a dangling reference.
    if (!instance) {
        QCoreApplication* app = QCoreApplication::instance();
        instance = new EmbeddedModelManager(defaultConfig(), app);
        // The application object deletes the manager after its event loops stopped delivering, so
        // an aborted transfer would never report its end: running downloads stop while they still do.
        if (app)
            QObject::connect(app, &QCoreApplication::aboutToQuit, instance, &EmbeddedModelManager::stopDownloads);
    }
    return *instance;
}

EmbeddedModelManager::EmbeddedModelManager(Config config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_selectedRepo(selectedRepoFromSettings(m_config.settingsPath))
{
    if (!m_config.modelsRoot.isEmpty() && !QDir().mkpath(m_config.modelsRoot))
        qCWarning(lcEmbeddedModel) << "Cannot create the models folder" << m_config.modelsRoot;
    removeUnfinishedDownloads();
    refreshStates();
}

EmbeddedModelManager::~EmbeddedModelManager()
{
    endAllDownloads();
}

void EmbeddedModelManager::removeUnfinishedDownloads() const
{
    if (m_config.modelsRoot.isEmpty())
        return;
    for (const CodingModel& model : catalog())
        StagedFolder::removeLeftoversIfUnlocked(snapshotURL(model.id()), model.id());
}

void EmbeddedModelManager::stopDownloads()
{
    if (m_downloads.empty())
        return;
    endAllDownloads();
    refreshStates();
}

void EmbeddedModelManager::endAllDownloads()
{
    // The map is emptied first, so an end already queued by one of these threads finds no entry
    // and is ignored. All downloads are cancelled before the first join, so none runs on
    // uncancelled while another is waited for.
    std::map<QString, std::unique_ptr<RunningDownload>> downloads;
    downloads.swap(m_downloads);
    for (auto& [repository, download] : downloads)
        download->cancel.cancel();
    for (auto& [repository, download] : downloads)
        endStoppedDownload(repository, *download);
}

void EmbeddedModelManager::endStoppedDownload(const QString& repository, RunningDownload& download)
{
    // Joined before the erase: a thread still running could call postProgress and put the entry
    // back.
    download.thread.join();
    {
        std::lock_guard lock(m_progressMutex);
        m_pendingProgress.erase(repository);
    }
    download.promise.finish();
}

QString EmbeddedModelManager::selectedRepoFromSettings(const QString& settingsPath)
{
    // Settings that cannot be had, that name no repository or that name an empty one all fall back
    // to the recommended model.
    const std::optional<AppSettings> settings = SettingsFile::readStored(settingsPath);
    if (settings && settings->embeddedModelRepo && !settings->embeddedModelRepo->isEmpty())
        return *settings->embeddedModelRepo;
    return CodingModel::recommended().id();
}

const QList<CodingModel>& EmbeddedModelManager::catalog() const
{
    return CodingModel::catalog();
}

DownloadState EmbeddedModelManager::downloadState(const QString& repository) const
{
    return m_states.value(repository, DownloadState::notDownloaded());
}

void EmbeddedModelManager::setLoadedModelRepo(const QString& repository)
{
    if (m_loadedModelRepo == repository)
        return;
    m_loadedModelRepo = repository;
    emit loadedModelRepoChanged();
}

void EmbeddedModelManager::setSelectedRepo(const QString& repository)
{
    if (m_selectedRepo == repository)
        return;
    m_selectedRepo = repository;
    emit selectedRepoChanged();
}

qint64 EmbeddedModelManager::totalDownloadedBytes() const
{
    // Adds up the catalog's download sizes of the models present; the files themselves are not
    // measured.
    qint64 total = 0;
    for (const CodingModel& model : catalog()) {
        if (isDownloaded(model.id()))
            total += model.info.downloadSizeBytes;
    }
    return total;
}

bool EmbeddedModelManager::isDownloaded(const QString& repository) const
{
    return ModelFolder::holdsWeights(snapshotURL(repository));
}

QString EmbeddedModelManager::snapshotURL(const QString& repository) const
{
    // The folder recorded by a finished download comes first. Otherwise a root of "/data" and the
    // repository "a/b" give "/data/models/a/b". Without a root the path is empty, which
    // runDownload and deleteModel check for.
    if (const auto found = m_snapshotURLs.constFind(repository); found != m_snapshotURLs.cend())
        return *found;
    if (m_config.modelsRoot.isEmpty())
        return {};
    return QDir(m_config.modelsRoot).filePath(QStringLiteral("models/") + repository);
}

void EmbeddedModelManager::refreshStates()
{
    bool changed = false;
    for (const CodingModel& model : catalog()) {
        const DownloadState state = isDownloaded(model.id()) ? DownloadState::downloaded() : DownloadState::notDownloaded();
        // storeState stands on the left so that || cannot skip it once something has changed; one
        // signal then covers the whole catalog.
        changed = storeState(model.id(), state) || changed;
    }
    if (changed)
        emit downloadStatesChanged();
    updateTotal();
}

QFuture<void> EmbeddedModelManager::download(const CodingModel& model)
{
    const QString repository = model.id();
    if (const auto running = m_downloads.find(repository); running != m_downloads.end()) {
        // A second transfer would write the same files at the same time.
        double fraction = 0;
        {
            std::lock_guard lock(m_progressMutex);
            fraction = m_pendingProgress[repository].fraction;
        }
        setState(repository, DownloadState::downloading(fraction));
        return running->second->future;
    }

    setState(repository, DownloadState::downloading(0));
    {
        // The entry is reset before the thread starts. Done later, it could wipe out progress
        // already posted, together with its scheduled mark.
        std::lock_guard lock(m_progressMutex);
        m_pendingProgress[repository] = {};
    }
    if (!m_network)
        m_network = NetworkThread::shared();

    auto download = std::make_unique<RunningDownload>();
    download->serial = ++m_nextSerial;
    download->folder = snapshotURL(repository);
    download->promise.start();
    download->future = download->promise.future();
    QFuture<void> future = download->future;

    const ModelDownloadJob job{m_config.hubBaseUrl, repository, download->folder, model.info.downloadSizeBytes};
    // The thread gets its own copies of the job, limits, network pointer and cancel token, so it
    // reads neither m_downloads nor members that the GUI thread may change. It needs `this` for
    // postProgress and for the queued call at the end.
    download->thread = std::thread([this, job, serial = download->serial, limits = m_limits, network = m_network,
                                    cancel = download->cancel] {
        const auto onProgress = [this, &job](double fraction) { postProgress(fraction, job.repository); };
        const std::optional<QString> error = runDownload(*network, job, limits, onProgress, cancel);
        // The destructor joins this thread before the object goes, so `this` is still alive here.
        QMetaObject::invokeMethod(
            this, [this, repository = job.repository, serial, error] { finishDownload(repository, serial, error); },
            Qt::QueuedConnection);
    });
    // Storing the entry after the thread has started is early enough: the thread's end arrives as
    // a queued call, which cannot run before control returns to the event loop.
    m_downloads[repository] = std::move(download);
    return future;
}

void EmbeddedModelManager::finishDownload(const QString& repository, quint64 serial, const std::optional<QString>& error)
{
    // This call may come late. If deleteModel stopped download 1 and download 2 of the same
    // repository has begun since, serial 1 does not match 2 and the new run is left alone.
    const auto found = m_downloads.find(repository);
    if (found == m_downloads.end() || found->second->serial != serial)
        return;
    std::unique_ptr<RunningDownload> download = std::move(found->second);
    m_downloads.erase(found);
    // Queuing this call was the thread's last step, so the join is short.
    download->thread.join();
    {
        std::lock_guard lock(m_progressMutex);
        m_pendingProgress.erase(repository);
    }

    if (error) {
        setState(repository, DownloadState::failed(*error));
        qCCritical(lcEmbeddedModel, "Download failed for %s: %s", qUtf8Printable(repository), qUtf8Printable(*error));
    } else {
        m_snapshotURLs.insert(repository, download->folder);
        setState(repository, DownloadState::downloaded());
        qCInfo(lcEmbeddedModel, "Downloaded %s to %s", qUtf8Printable(repository), qUtf8Printable(download->folder));
    }
    updateTotal();
    // Finished last, so that whoever waits on the future finds the final state. It finishes the
    // same way after an error; the outcome is read from downloadState.
    download->promise.finish();
}

// Returns why the model cannot be deleted now, or none once the deletion has run. modelDeleted is
// emitted last, after the loaded repository and the states have been brought up to date.
std::optional<QString> EmbeddedModelManager::deleteModel(const CodingModel& model)
{
    // A running download of this model ends first, so no file of it lands after the folder is gone
    // (a shard landing alone in a fresh folder would count as a present model).
    if (const auto running = m_downloads.find(model.id()); running != m_downloads.end()) {
        std::unique_ptr<RunningDownload> download = std::move(running->second);
        m_downloads.erase(running);
        download->cancel.cancel();
        endStoppedDownload(model.id(), *download);
    }
    const QString folder = snapshotURL(model.id());
    if (!folder.isEmpty()) {
        // A load's files vanishing under it would fail it halfway, or let it finish and keep the
        // deleted model in memory. Waiting here could hold up the load's own calls to this thread.
        const ModelFolderLock removing(folder, ModelFolderLock::Use::removing, ModelFolderLock::NoWait{});
        if (removing.busy()) {
            const QString reason = busyFolderReason(folder, model.info.displayName);
            qCInfo(lcEmbeddedModel).noquote() << "Not deleting" << model.id() << "now:" << reason;
            return reason;
        }
        // Leftovers first: once the folder is gone, a folder left aside mid-swap would be moved back.
        StagedFolder::removeLeftoversIfUnlocked(folder, model.id());
        // A partial removal is only logged; refreshStates below looks at what is left and may
        // still find the model present.
        if (!ModelFolder::remove(folder))
            qCWarning(lcEmbeddedModel) << "Could not remove all of" << folder;
    }
    if (m_loadedModelRepo == model.id())
        setLoadedModelRepo(QString());
    refreshStates();
    emit modelDeleted(model.id());
    return std::nullopt;
}

// Called on the download thread. While scheduled is set, new values only overwrite fraction, so
// 0.41, 0.42 and 0.43 arriving before a flush lead to one queued call, which shows 0.43.
void EmbeddedModelManager::postProgress(double fraction, const QString& repository)
{
    {
        std::lock_guard lock(m_progressMutex);
        PendingProgress& pending = m_pendingProgress[repository];
        pending.fraction = fraction;
        if (pending.scheduled)
            return;
        pending.scheduled = true;
    }
    // m_lastProgressFlush has no lock and the timer needs this object's event loop, so the wait is
    // worked out over there.
    QMetaObject::invokeMethod(this, [this, repository] { scheduleProgressFlush(repository); }, Qt::QueuedConnection);
}

void EmbeddedModelManager::scheduleProgressFlush(const QString& repository)
{
    const QElapsedTimer& last = m_lastProgressFlush[repository];
    // A repository's first update is shown without delay. After that, a flush 30 ms ago gives a
    // wait of 70 ms, and one 250 ms ago gives max(0, -150), so 0.
    const qint64 wait = last.isValid() ? std::max<qint64>(0, kProgressIntervalMs - last.elapsed()) : 0;
    QTimer::singleShot(wait, this, [this, repository] { flushProgress(repository); });
}

void EmbeddedModelManager::flushProgress(const QString& repository)
{
    double fraction = 0;
    {
        std::lock_guard lock(m_progressMutex);
        const auto pending = m_pendingProgress.find(repository);
        if (pending == m_pendingProgress.end())
            return; // the download already ended: its final state stays
        fraction = pending->second.fraction;
        // Cleared under the same lock that reads fraction, so a value posted afterwards schedules
        // a flush of its own and the latest one is not lost.
        pending->second.scheduled = false;
    }
    m_lastProgressFlush[repository].start();
    setState(repository, DownloadState::downloading(fraction));
}

bool EmbeddedModelManager::storeState(const QString& repository, const DownloadState& state)
{
    // The result says whether anything changed, so that setState and refreshStates signal only
    // real changes.
    const auto found = m_states.constFind(repository);
    if (found != m_states.cend() && *found == state)
        return false;
    m_states.insert(repository, state);
    return true;
}

void EmbeddedModelManager::setState(const QString& repository, const DownloadState& state)
{
    if (storeState(repository, state))
        emit downloadStatesChanged();
}

void EmbeddedModelManager::updateTotal()
{
    const qint64 total = totalDownloadedBytes();
    // finishDownload comes here after failures too; an unchanged total sends no signal.
    if (total == m_totalBytes)
        return;
    m_totalBytes = total;
    emit totalDownloadedBytesChanged();
}

} // namespace qm
