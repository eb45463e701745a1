#pragma once

#include "ui/agent/image_preparation.h"

#include <QAbstractListModel>
#include <QList>

namespace qm {

// The images waiting in the composer, in the order they were added, never more than
// kMaxAttachments. Each row offers its thumbnail as a data URL for an Image.
//
// Threading: GUI thread only.
class AttachmentListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Roles { ThumbnailRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Appends the first images that fit under the cap; the rest are dropped. Returns how many
    // were taken.
    int append(const QList<PreparedImage>& images);
    // Removes one image; the ones behind move up. Out-of-range rows change nothing.
    void remove(int row);
    void clear();
    // The PNG bytes of every image, in order.
    QList<QByteArray> pngData() const;

signals:
    void countChanged();

private:
    struct Entry {
        QByteArray png;
        QString thumbnailUrl;
    };
    QList<Entry> m_entries;
};

} // namespace qm
