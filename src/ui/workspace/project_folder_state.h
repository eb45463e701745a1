#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace qm {

// Why an open project folder cannot be shown as a tree.
enum class FolderProblem {
    none,
    missing,    // deleted, moved away or never there
    notAFolder, // the path names a file
    unreadable, // no permission to list it
};

// Asks the file system about `path` (a few stat calls, no listing).
FolderProblem folderProblemOf(const QString& path);

// The sidebar's message for a problem: a headline and a hint; empty texts for none.
struct FolderProblemText {
    QString title;
    QString hint;
};
FolderProblemText folderProblemText(FolderProblem problem);

// Watches the nearest existing folder above a project folder: the folder's own removal, move
// away, return and change of mode show up there (a watch on the folder itself does not see it
// moved, and ends with it). Reports every change there. GUI thread only.
class FolderAboveWatch final : public QObject {
    Q_OBJECT

public:
    explicit FolderAboveWatch(QObject* parent = nullptr);

    // Starts watching above `folder`, replacing an earlier watch.
    void watch(const QString& folder);
    void stop();
    // The folder watched over; empty when stopped.
    const QString& folder() const { return m_folder; }

signals:
    void changed();

private:
    void retarget();

    QFileSystemWatcher m_watcher;
    QString m_folder;
};

} // namespace qm
