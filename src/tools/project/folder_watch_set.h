#pragma once

#include <QHash>
#include <QMultiHash>
#include <QMutex>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <memory>

namespace qm::project {

// One inotify instance watching folders by path (names made, removed, moved or changed in
// them). Adding or removing a folder costs a hash look-up and one system call, so tens of
// thousands of folders are watched in a blink; QFileSystemWatcher scans a list per path and
// held the GUI thread for seconds there. A folder removed from disk leaves the set on its own.
// Lives on the GUI thread, where it reports; folders may be added and removed from one other thread.
class FolderWatchSet final : public QObject {
    Q_OBJECT

public:
    explicit FolderWatchSet(QObject* parent = nullptr);
    ~FolderWatchSet() override;

    // Watches `folder` (following links). False when it is no folder or the system refuses
    // (its watch limit, or no inotify instance left); errno tells which.
    bool add(const QString& folder);
    // False when the system gave no inotify instance (its limit of instances per user, or of
    // open files, was reached): then no folder can be watched.
    bool isAvailable() const { return m_fd >= 0; }
    void remove(const QString& folder);
    bool contains(const QString& folder) const;
    QStringList folders() const;
    qsizetype size() const;

signals:
    // Something changed in a watched folder, or the system dropped events.
    void changed();

private:
    void readEvents();
    void forgetWatch(int watch);

    int m_fd = -1;
    mutable QMutex m_lock; // of the two tables
    std::unique_ptr<QSocketNotifier> m_notifier;
    QHash<QString, int> m_watchOfPath;
    // Two paths to one folder (through a link) share its watch.
    QMultiHash<int, QString> m_pathsOfWatch;
};

} // namespace qm::project
