#include "tools/file_change.h"

#include "platform/logging.h"
#include "tools/file_access.h"
#include "tools/file_backup_service.h"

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

} // namespace qm
