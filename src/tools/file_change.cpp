#include "tools/file_change.h"

#include "platform/logging.h"
#include "tools/file_access.h"
#include "tools/file_backup_service.h"
#include "tools/tool_framework.h"

#include <QCryptographicHash>

#include <vector>

namespace qm {

void backUpBeforeChange(const ToolContext& context, const QString& resolvedPath)
{
    if (!context.fileBackup || pathKind(resolvedPath) != PathKind::file)
        return;
    try {
        context.fileBackup->backup(resolvedPath);
    } catch (const std::exception& error) {
        qCWarning(lcTools, "Backup failed, changing the file anyway: %s", error.what());
    }
}

std::optional<ShownFile> currentFileState(const QString& resolvedPath)
{
    if (pathKind(resolvedPath) == PathKind::missing)
        return ShownFile{false, {}};
    RegularFile file = RegularFile::open(resolvedPath);
    if (!file.isValid())
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return ShownFile{true, hash.result()};
        hash.addData(QByteArrayView(chunk.data(), n));
    }
}

std::optional<ToolResult> refuseIfChangedSinceShown(const ToolContext& context, const std::optional<ShownFile>& now,
                                                    const QString& displayPath)
{
    if (!context.shownFile || now == context.shownFile)
        return std::nullopt;
    return errorResult(QStringLiteral("The file %1 changed on disk after the change was shown for approval, so "
                                      "nothing was written. Read the file again and make the change anew.")
                           .arg(displayPath));
}

} // namespace qm
