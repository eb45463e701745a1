#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace qmtest {

// A chain of `depth` nested folders "<parent>/chain/d/d/.../d", made and removed through folder
// descriptors, so its paths may be far longer than the system's PATH_MAX. The folder `loopAt`
// levels down holds "up", a link back to the chain's top (an ancestor); the one `fileAt` levels
// down holds "near.txt" and the deepest "bottom.txt", both holding "needle". Removed when destroyed.
class FolderChain final {
public:
    // In a temporary folder of its own, on a memory file system where there is one (removing
    // thousands of folders from a disk can take seconds).
    FolderChain(int depth, int loopAt, int fileAt)
        : FolderChain(memoryTempDir(), QString(), depth, loopAt, fileAt)
    {
    }

    FolderChain(const QString& parent, int depth, int loopAt, int fileAt)
        : FolderChain(nullptr, parent, depth, loopAt, fileAt)
    {
    }

private:
    FolderChain(std::unique_ptr<QTemporaryDir> ownParent, const QString& parent, int depth, int loopAt, int fileAt)
        : m_ownParent(std::move(ownParent))
        , m_parent(QFile::encodeName(m_ownParent ? m_ownParent->path() : parent))
    {
        int fd = ::open(m_parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const char* name = "chain";
        for (int level = 0; fd >= 0 && level <= depth; ++level) {
            if (::mkdirat(fd, name, 0755) != 0) {
                ::close(fd);
                return;
            }
            const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            name = "d";
            if (fd >= 0 && level == loopAt && ::symlinkat(top().toLocal8Bit().constData(), fd, "up") != 0)
                m_failed = true;
            if (fd >= 0 && (level == fileAt || level == depth) && !writeAt(fd, level == depth ? "bottom.txt" : "near.txt"))
                m_failed = true;
        }
        if (fd < 0)
            return;
        ::close(fd);
        m_made = !m_failed;
    }

public:
    ~FolderChain() { remove(); }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    bool ok() const { return m_made; }
    QString top() const { return QFile::decodeName(m_parent) + QStringLiteral("/chain"); }

private:
    static std::unique_ptr<QTemporaryDir> memoryTempDir()
    {
        const QFileInfo memory(QStringLiteral("/dev/shm"));
        const QString base = memory.isDir() && memory.isWritable() ? memory.filePath() : QDir::tempPath();
        return std::make_unique<QTemporaryDir>(base + QStringLiteral("/qm-chain-XXXXXX"));
    }

    static bool writeAt(int folderFd, const char* name)
    {
        const int fd = ::openat(folderFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, "needle\n", 7) == 7;
        if (fd >= 0)
            ::close(fd);
        return written;
    }

    // Down to the deepest folder one level at a time, then back up through "..", emptying and
    // removing each level on the way: no path ever grows long and one folder is open at a time.
    void remove() const
    {
        int fd = ::open(m_parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int level = -1; // the parent
        const char* name = "chain";
        while (fd >= 0) {
            const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                break;
            ::close(fd);
            fd = next;
            ++level;
            name = "d";
        }
        for (; fd >= 0 && level >= 0; --level) {
            if (DIR* dir = ::fdopendir(::dup(fd))) {
                while (const dirent* entry = ::readdir(dir)) {
                    if (QByteArray(entry->d_name) != "." && QByteArray(entry->d_name) != "..")
                        ::unlinkat(fd, entry->d_name, 0);
                }
                ::closedir(dir);
            }
            const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = up;
            if (fd >= 0)
                ::unlinkat(fd, level == 0 ? "chain" : "d", AT_REMOVEDIR);
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::unique_ptr<QTemporaryDir> m_ownParent; // declared first: removed after the chain
    QByteArray m_parent;
    bool m_made = false;
    bool m_failed = false;
};

// Runs `work` on a thread with a small stack (256 KB, a quarter of what some pools give their
// threads), so a walk that recursed once per folder level of a deep chain would overflow.
inline void runOnSmallStack(const std::function<void()>& work)
{
    std::unique_ptr<QThread> thread(QThread::create(work));
    thread->setStackSize(256 * 1024);
    thread->start();
    thread->wait();
}

} // namespace qmtest
