#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace qm {

// The folder the image chooser opens in: `lastFolder` (where images were last picked) while it is
// still a folder, else `pictures` when it exists, else `home`.
QString imageChooserStartFolder(const QString& lastFolder, const QString& pictures, const QString& home);

// Remembers where images were last picked for the whole run (one per engine, so every session's
// composer shares it), and says where the chooser opens.
class ImageChooserFolder final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QUrl startFolder() const;
    // The folder of the first chosen local file.
    Q_INVOKABLE void remember(const QList<QUrl>& chosenFiles);

private:
    QString m_lastFolder;
};

} // namespace qm
