#pragma once

#include <QAbstractListModel>
#include <QStringList>

namespace qm {

// Blocks of a text that only grows, one row each ("block"), so a view keeps the laid-out blocks
// and only adds new ones.
//
// Threading: GUI thread only.
class TextBlockListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QStringList& blocks() const { return m_blocks; }
    void append(const QString& block);
    void clear();

private:
    QStringList m_blocks;
};

} // namespace qm
