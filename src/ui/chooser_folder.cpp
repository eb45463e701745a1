/*
 * Tests the candidates in order and returns the fallback untested, so the result may name a
 * missing folder.
 */
#include "ui/chooser_folder.h"

#include <QFileInfo>

namespace qm {

QString firstExistingFolder(const QStringList& candidates, const QString& fallback)
{
    for (const QString& folder : candidates) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            return folder;
    }
    return fallback;
}

} // namespace qm
