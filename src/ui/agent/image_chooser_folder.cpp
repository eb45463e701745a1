/*
 * Picks the image chooser's start folder from the last used, pictures and home folders; the last
 * used one is kept in memory only.
 */
#include "ui/agent/image_chooser_folder.h"

#include "ui/chooser_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace qm {

QString imageChooserStartFolder(const QString& lastFolder, const QString& pictures, const QString& home)
{
    return firstExistingFolder({lastFolder, pictures}, home);
}

QUrl ImageChooserFolder::startFolder() const
{
    return QUrl::fromLocalFile(imageChooserStartFolder(
        m_lastFolder, QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), QDir::homePath()));
}

void ImageChooserFolder::remember(const QList<QUrl>& chosenFiles)
{
    // The first local file decides: a web URL followed by /a/b.png gives /a. Without one, the
    // previous folder stays.
    for (const QUrl& url : chosenFiles) {
        if (url.isLocalFile()) {
            m_lastFolder = QFileInfo(url.toLocalFile()).absolutePath();
            return;
        }
    }
}

} // namespace qm
