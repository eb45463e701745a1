/*
 * Guards a file change on both sides of user approval. currentFileState() captures existence,
 * content hash and location, refuseIfChangedSinceShown() compares such a state with the one held
 * in the context, and backUpBeforeChange() sets a copy aside. The comparison is only as fresh as
 * the state passed in, so that state must be taken just before the write.
 */
#include "tools/file_change.h"

#include "platform/logging.h"
#include "tools/file_access.h"
#include "tools/file_backup_service.h"
#include "tools/tool_framework.h"

#include <QCryptographicHash>
#include <QFile>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm {

void backUpBeforeChange(const ToolContext& context, const QString& resolvedPath)
{
    if (!context.fileBackup || pathKind(resolvedPath) != PathKind::file)
        return;
    try {
        // The copy is best effort: an exception is logged and swallowed here, so it never stops
        // the caller's change.
        context.fileBackup->backup(resolvedPath);
    } catch (const std::exception& error) {
        qCWarning(lcTools, "Backup failed, changing the file anyway: %s", error.what());
    }
}

namespace {

QByteArray realPath(const QByteArray& path)
{
    // With a null buffer realpath allocates the result, which must be released with free. An empty
    // return stands for failure.
    char* real = ::realpath(path.constData(), nullptr);
    if (!real)
        return {};
    QByteArray result(real);
    std::free(real);
    return result;
}

} // namespace

QByteArray fileLocation(const QString& resolvedPath)
{
    const QByteArray path = QFile::encodeName(resolvedPath);
    if (QByteArray real = realPath(path); !real.isEmpty())
        return real;
    struct stat st {};
    // realpath also fails for a dangling link, and lstat sees the link itself. The "link:" prefix
    // keeps this text from matching a resolved path, which starts with a slash.
    if (::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        QByteArray target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.constData(), target.data(), std::size_t(target.size()));
        target.resize(n > 0 ? n : 0);
        return "link:" + path + " -> " + target;
    }
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return path;
    // Resolving the folder alone still exposes a swapped parent: for a missing /a/new.txt where /a
    // links to /b, the result is /b/new.txt.
    const QByteArray folder = realPath(slash == 0 ? QByteArray("/") : path.left(slash));
    return folder.isEmpty() ? path : folder + path.mid(slash);
}

std::optional<ShownFile> currentFileState(const QString& resolvedPath)
{
    if (pathKind(resolvedPath) == PathKind::missing)
        return ShownFile{false, {}, fileLocation(resolvedPath)};
    RegularFile file = RegularFile::open(resolvedPath);
    if (!file.isValid())
        return std::nullopt;
    // Hashing in 1 MiB chunks keeps memory use constant whatever the file's size.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return ShownFile{true, hash.result(), fileLocation(resolvedPath)};
        hash.addData(QByteArrayView(chunk.data(), n));
    }
}

std::optional<ToolResult> refuseIfChangedSinceShown(const ToolContext& context, const std::optional<ShownFile>& now,
                                                    const QString& displayPath)
{
    // With no shown state there is nothing to compare. An empty `now`, from a file that cannot be
    // read, differs from a shown state and is therefore refused.
    if (!context.shownFile || now == context.shownFile)
        return std::nullopt;
    return errorResult(QStringLiteral("The file %1 changed on disk after the change was shown for approval, so "
                                      "nothing was written. Read the file again and make the change anew.")
                           .arg(displayPath));
}

} // namespace qm
