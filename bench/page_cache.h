#pragma once

// Dropping a folder's files from the page cache, shared by the benchmarks that measure cold reads.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

namespace qm::bench {

// Drops the files of `folder` from the page cache, as after a reboot.
inline void dropFromCache(const QString& folder)
{
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
        const int fd = ::open(QFile::encodeName(file.absoluteFilePath()).constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

} // namespace qm::bench
