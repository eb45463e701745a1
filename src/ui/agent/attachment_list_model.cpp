/*
 * Keeps the attached images as rows, each pairing the full PNG with a thumbnail already encoded as
 * a data URL. append() encodes and enforces the cap, data() serves the view its thumbnail, and
 * pngData() hands out the full images for sending. Each change is wrapped in the base class's
 * begin and end calls and followed by countChanged(); a call that changes nothing emits nothing.
 */
#include "ui/agent/attachment_list_model.h"

#include <QBuffer>

namespace qm {

namespace {

// A failed encoding gives an empty URL; append() still adds the row, so its PNG is sent all the
// same.
QString dataUrl(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return {};
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

} // namespace

int AttachmentListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant AttachmentListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    if (role == ThumbnailRole)
        return m_entries.at(index.row()).thumbnailUrl;
    return {};
}

QHash<int, QByteArray> AttachmentListModel::roleNames() const
{
    return {{ThumbnailRole, "thumbnail"}};
}

int AttachmentListModel::append(const QList<PreparedImage>& images)
{
    const int room = kMaxAttachments - rowCount();
    // With a cap of four, three rows and five new images, room is 1 and one image is taken.
    const int taken = std::min<int>(std::max(room, 0), int(images.size()));
    if (taken == 0)
        return 0;
    const int first = rowCount();
    beginInsertRows({}, first, first + taken - 1);
    for (int i = 0; i < taken; ++i)
        m_entries.append({images.at(i).png, dataUrl(images.at(i).thumbnail)});
    endInsertRows();
    emit countChanged();
    return taken;
}

void AttachmentListModel::remove(int row)
{
    if (row < 0 || row >= rowCount())
        return;
    beginRemoveRows({}, row, row);
    m_entries.removeAt(row);
    endRemoveRows();
    emit countChanged();
}

void AttachmentListModel::clear()
{
    if (m_entries.isEmpty())
        return;
    // The range is inclusive, so an empty list must have returned above: it would give 0 to -1.
    beginRemoveRows({}, 0, rowCount() - 1);
    m_entries.clear();
    endRemoveRows();
    emit countChanged();
}

QList<QByteArray> AttachmentListModel::pngData() const
{
    QList<QByteArray> out;
    for (const Entry& entry : m_entries)
        out.append(entry.png);
    return out;
}

} // namespace qm
