#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmtest {

namespace {

int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

// Makes every folder below `path` readable and writable, so the walk can enter and empty it.
int openUp(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_D || type == FTW_DNR)
        ::chmod(path, 0700);
    return 0;
}

} // namespace

TempDir::TempDir()
{
    // QDir's removal decodes names and so cannot remove one that is not UTF-8.
    m_dir.setAutoRemove(false);
}

TempDir::~TempDir()
{
    if (!m_dir.isValid())
        return;
    const QByteArray root = QFile::encodeName(m_dir.path());
    ::chmod(root.constData(), 0700);
    ::nftw(root.constData(), openUp, 16, FTW_PHYS);
    ::nftw(root.constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

QString TempDir::filePath(const QString& relative) const
{
    return QDir(m_dir.path()).filePath(relative);
}

QString TempDir::write(const QString& relative, const QByteArray& bytes) const
{
    const QString target = filePath(relative);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return target;
}

QByteArray TempDir::read(const QString& absolutePath)
{
    QFile file(absolutePath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace qmtest
