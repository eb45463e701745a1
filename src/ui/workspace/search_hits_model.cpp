/*
 * Offers search hits to a list view: setHits() replaces the whole list inside a model reset, and
 * data() builds the texts when a view asks for them.
 */
#include "ui/workspace/search_hits_model.h"
#include "ui/visible_controls.h"

namespace qm {

QString searchHitDetail(const SearchResult& hit)
{
    if (!hit.line)
        return {};
    return QLatin1Char(':') + QString::number(*hit.line) + QLatin1String("  ") + hit.preview;
}

void SearchHitsModel::setHits(std::vector<SearchResult> hits)
{
    beginResetModel();
    m_hits = std::move(hits);
    endResetModel();
}

int SearchHitsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_hits.size());
}

QVariant SearchHitsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SearchResult& hit = m_hits[std::size_t(index.row())];
    switch (role) {
    case NameRole:
        return visibleControls(hit.url.fileName());
    case UrlRole:
        return hit.url;
    case DetailRole:
        return searchHitDetail(hit);
    default:
        return {};
    }
}

QHash<int, QByteArray> SearchHitsModel::roleNames() const
{
    return {{NameRole, "name"}, {UrlRole, "url"}, {DetailRole, "detail"}};
}

} // namespace qm
