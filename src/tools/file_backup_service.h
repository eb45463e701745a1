#pragma once

#include <QHash>
#include <QString>

#include <mutex>

namespace qm {

// Copies a file aside before a tool overwrites it; one copy per path for the service's life.
class FileBackupService {
public:
    virtual ~FileBackupService() = default;

    // Returns the path of the copy of the regular file at `path`, making it on the first call for
    // that path text. Throws std::runtime_error when the copy cannot be made; nothing is recorded
    // then, so a later call tries again. Thread-safe.
    virtual QString backup(const QString& path) = 0;
};

// Keeps its copies in its own subfolder (mode 0700) of the process's backup folder
// "<temp>/Quillmoor-<pid>" (both made with the first copy), named by an upper-case UUID plus the
// source's last extension, and removes that subfolder when destroyed (and the process folder once
// nothing is left in it), so sessions never delete each other's copies. A process folder that exists but is not ours
// (another owner, a link, open permissions) is never used; a fresh unique folder is made instead.
class FileBackupServiceImpl final : public FileBackupService {
public:
    FileBackupServiceImpl();
    ~FileBackupServiceImpl() override;
    FileBackupServiceImpl(const FileBackupServiceImpl&) = delete;
    FileBackupServiceImpl& operator=(const FileBackupServiceImpl&) = delete;

    QString backup(const QString& path) override;

    // The folder this instance copies into; it does not exist until the first copy makes it.
    QString folder() const;

    // The process-wide backup folder, made (or replaced by a fresh safe one) when needed;
    // empty when none can be made.
    static QString processFolder();

private:
    // Makes sure this instance's folder exists and is safe; returns it, or throws.
    QString ensureFolder();

    mutable std::mutex m_mutex;        // guards the members below; held for a whole backup
    QHash<QString, QString> m_backups; // source path text -> copy path
    QString m_folder;                  // this instance's subfolder
    const QString m_instanceName;
};

} // namespace qm
