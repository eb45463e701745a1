#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qmtest {

TempDir::TempDir() = default;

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
