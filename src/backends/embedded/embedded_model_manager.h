#pragma once

#include "backends/embedded/coding_model.h"
#include "backends/embedded/download_state.h"
#include "backends/embedded/model_download.h"
#include "backends/embedded/model_hub.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>
#include <mutex>

namespace qm {

class NetworkThread;

// Owns the on-device models of the catalog: where each model's files live, whether they are
// present, their download from the model hub with progress, and their deletion. Also holds the
// repository chosen for on-device use and the one the embedded backend has loaded.
//
// Threading: a GUI-thread object; every method runs on the GUI thread except postProgress().
// Downloads run on a thread of their own each (network work on the network thread) and report
// back to the GUI thread. Signals fire only when the value really changed.
class EmbeddedModelManager final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selectedRepo READ selectedRepo WRITE setSelectedRepo NOTIFY selectedRepoChanged)
    Q_PROPERTY(QString loadedModelRepo READ loadedModelRepo WRITE setLoadedModelRepo NOTIFY loadedModelRepoChanged)
    Q_PROPERTY(qint64 totalDownloadedBytes READ totalDownloadedBytes NOTIFY totalDownloadedBytesChanged)

public:
    using Entry = HubEntry;

    struct Config {
        QString modelsRoot;   // holds "models/<namespace>/<name>" per model; empty when there is none
        QUrl hubBaseUrl;      // the hub's base address, ending in "/"
        QString settingsPath; // read once, for selectedRepo
    };
    // The application's folders and this build's hub address.
    static Config defaultConfig();

    // The one manager of the process, made on first use with defaultConfig() and owned by the
    // application object.
    static EmbeddedModelManager& shared();

    // Creates the models folder (an error is ignored), reads selectedRepo and refreshes the states.
    explicit EmbeddedModelManager(Config config, QObject* parent = nullptr);
    // Cancels running downloads and waits for their threads.
    ~EmbeddedModelManager() override;

    // The repository id chosen in the settings file's embeddedModelRepo; the recommended catalog
    // entry's when the file is missing, invalid or names none.
    static QString selectedRepoFromSettings(const QString& settingsPath);

    const QList<CodingModel>& catalog() const;
    QString modelsRoot() const { return m_config.modelsRoot; }

    // Every model's state, keyed by repository id.
    QMap<QString, DownloadState> downloadStates() const { return m_states; }
    // One model's state; notDownloaded for an id without one.
    Q_INVOKABLE qm::DownloadState downloadState(const QString& repository) const;

    QString loadedModelRepo() const { return m_loadedModelRepo; } // empty: none
    void setLoadedModelRepo(const QString& repository);
    QString selectedRepo() const { return m_selectedRepo; }
    void setSelectedRepo(const QString& repository);

    // The catalog's download sizes of the catalog models that are present (not sizes on disk).
    qint64 totalDownloadedBytes() const;

    // Whether the model's folder holds its weights (see ModelFolder::holdsWeights).
    Q_INVOKABLE bool isDownloaded(const QString& repository) const;
    // The model's folder: where this run downloaded it, else modelsRoot + "/models/" + id. Creates
    // nothing; empty when there is no models folder.
    Q_INVOKABLE QString snapshotURL(const QString& repository) const;

    // Sets every catalog model to downloaded or notDownloaded from its folder, overwriting any
    // downloading or failed state.
    Q_INVOKABLE void refreshStates();

    // Downloads the model's files into its folder. The state goes downloading (progress 0, then
    // rising), then downloaded or failed. The future finishes once the final state is set; it
    // never reports an error. A model whose download is running is not fetched a second time:
    // its running download's future comes back and its progress is shown again.
    QFuture<void> download(const CodingModel& model);

    // Removes the model's folder with everything in it (errors ignored), forgets it as the loaded
    // model when it was, and refreshes the states. A folder that a load is reading (in this or
    // another process), or that another process is swapping for a new download, is left alone,
    // without waiting: the text says which, for the user.
    std::optional<QString> deleteModel(const CodingModel& model);

    // Cancels every running download and waits for its thread; each model's state then follows its
    // folder, as after refreshStates(). The shared manager does this when the application quits.
    void stopDownloads();

    // Shows a download's progress: sets the model's state to downloading(fraction) on the GUI
    // thread. Updates are coalesced (at most one per 100 ms per model, the latest fraction wins)
    // and never outlast the download's final state. Thread-safe.
    void postProgress(double fraction, const QString& repository);

    // Replaces the time limits of later downloads (tests use short ones).
    void setDownloadLimits(const ModelDownloadLimits& limits) { m_limits = limits; }

signals:
    void downloadStatesChanged();
    void loadedModelRepoChanged();
    void selectedRepoChanged();
    void totalDownloadedBytesChanged();
    // deleteModel() removed this model's folder.
    void modelDeleted(const QString& repository);

private:
    struct RunningDownload;
    struct PendingProgress {
        double fraction = 0;
        bool scheduled = false; // a flush is on its way to the GUI thread
    };

    // Sets one state; true when it changed. Emits nothing.
    bool storeState(const QString& repository, const DownloadState& state);
    void setState(const QString& repository, const DownloadState& state);
    void scheduleProgressFlush(const QString& repository);
    void flushProgress(const QString& repository);
    void finishDownload(const QString& repository, quint64 serial, const std::optional<QString>& error);
    // Removes what downloads of a run that ended mid-download left beside the model folders.
    void removeUnfinishedDownloads() const;
    // Cancels every running download and ends it as below.
    void endAllDownloads();
    // Joins a cancelled download taken out of m_downloads and finishes its future.
    void endStoppedDownload(const QString& repository, RunningDownload& download);
    void updateTotal();

    // GUI thread only, up to m_progressMutex.
    Config m_config;
    ModelDownloadLimits m_limits;
    std::shared_ptr<NetworkThread> m_network; // taken on the first download
    QMap<QString, DownloadState> m_states;
    QString m_loadedModelRepo;
    QString m_selectedRepo;
    QHash<QString, QString> m_snapshotURLs; // folders of models downloaded during this run
    qint64 m_totalBytes = 0;                // last value announced
    std::map<QString, std::unique_ptr<RunningDownload>> m_downloads;
    quint64 m_nextSerial = 0;
    QHash<QString, QElapsedTimer> m_lastProgressFlush;

    std::mutex m_progressMutex;                            // guards m_pendingProgress
    std::map<QString, PendingProgress> m_pendingProgress; // latest fraction per model
};

} // namespace qm
