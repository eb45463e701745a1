#include "tools/created_folders.h"

#include "model/tool_types.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

bool exists(const QByteArray& path)
{
    struct stat status {};
    return ::stat(path.constData(), &status) == 0;
}

[[noreturn]] void throwFolderError(const QString& displayPath, int error)
{
    throw ToolError(QStringLiteral("Could not create the folder for %1: %2")
                        .arg(displayPath, QString::fromLocal8Bit(std::strerror(error)))
                        .toStdString());
}

// The path without its last component ("a/b/" gives "a"); empty when none is left.
QByteArray parentOf(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return {};
    return slash == 0 ? QByteArray("/") : path.left(slash);
}

} // namespace

CreatedFolders CreatedFolders::make(const QString& folder, const QString& displayPath)
{
    // The missing folders from the innermost out, then made from the outermost in.
    std::vector<QByteArray> missing;
    for (QByteArray path = QFile::encodeName(folder); !path.isEmpty() && !exists(path); path = parentOf(path))
        missing.push_back(path);
    CreatedFolders created;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->constData(), 0777) == 0) {
            created.m_made.push_back(*it);
        } else if (errno != EEXIST) {
            throwFolderError(displayPath, errno);
        }
    }
    struct stat status {};
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0)
        throwFolderError(displayPath, errno);
    if (!S_ISDIR(status.st_mode))
        throwFolderError(displayPath, ENOTDIR);
    return created;
}

CreatedFolders::CreatedFolders(CreatedFolders&& other) noexcept
    : m_made(std::move(other.m_made))
{
    other.m_made.clear();
}

CreatedFolders::~CreatedFolders()
{
    // rmdir only removes an empty folder, so nothing anyone put there meanwhile is lost.
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
        ::rmdir(it->constData());
}

} // namespace qm
