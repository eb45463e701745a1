#pragma once

#include "model/workspace_types.h"

#include <QAbstractListModel>

#include <vector>

namespace qm {

// The second line of a content hit: ":" + line number + two spaces + preview; empty for a name hit.
QString searchHitDetail(const SearchResult& hit);

// The sidebar's search hits, in the order the search gave them. GUI thread only.
class SearchHitsModel final : public QAbstractListModel {
    Q_OBJECT

public:
    // NameRole is the file name as shown, control characters made visible.
    enum Role { NameRole = Qt::UserRole + 1, UrlRole, DetailRole };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    void setHits(std::vector<SearchResult> hits);
    const std::vector<SearchResult>& hits() const { return m_hits; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<SearchResult> m_hits;
};

} // namespace qm
