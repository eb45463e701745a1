/*
 * Publishes the rows of a change to a list view, either within the call or from a future's
 * continuation. Each new change goes through cancelRunning() first, which raises m_generation; a
 * continuation carries the number it started with and returns when that is no longer the current
 * one. Both ways end in publish().
 */
#include "ui/workspace/diff_rows_model.h"

namespace qm {

DiffRowsModel::DiffRowsModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

DiffRowsModel::~DiffRowsModel()
{
    cancelRunning();
}

void DiffRowsModel::setTexts(const QString& before, const QString& after)
{
    // Texts of 40000 and 30000 characters make 70000, over the limit of 65536, and go to the
    // background; 65535 in total are still compared here.
    if (before.size() + after.size() >= kSynchronousLimit) {
        setTextsInBackground(before, after);
        return;
    }
    cancelRunning();
    publish(diffRows(before, after), false);
}

void DiffRowsModel::setTextsInBackground(const QString& before, const QString& after)
{
    cancelRunning();
    beginResetModel();
    m_rows.clear();
    endResetModel();
    if (m_ready || m_failed) {
        m_ready = false;
        m_failed = false;
        emit readyChanged();
    }
    const quint64 generation = m_generation;
    // Stored before the continuations are attached: one that runs at once clears m_running, and a
    // later assignment would put the finished future back.
    m_running = MyersDiff::linesAsync(splitDiffLines(before), splitDiffLines(after));
    m_running
        .then(this,
              [this, generation](std::vector<MyersDiff::Line> lines) {
                  if (generation != m_generation)
                      return;
                  std::vector<DiffRow> rows;
                  rows.reserve(lines.size());
                  for (MyersDiff::Line& line : lines)
                      rows.push_back(toDiffRow(std::move(line)));
                  m_running = {};
                  publish(std::move(rows), false);
              })
        .onCanceled(this, [this, generation] {
            // Only a failed computation of the current change ends here: superseded ones were
            // cancelled after the generation moved on.
            if (generation != m_generation)
                return;
            m_running = {};
            publish({}, true);
        });
}

void DiffRowsModel::publish(std::vector<DiffRow> rows, bool failed)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    // One small change after another leaves both flags as they are, so only the model reset is
    // signalled. The rows are in place before readyChanged() goes out.
    if (!m_ready || m_failed != failed) {
        m_ready = true;
        m_failed = failed;
        emit readyChanged();
    }
}

void DiffRowsModel::cancelRunning()
{
    ++m_generation;
    // A default-constructed future counts as finished, so nothing is cancelled when no diff runs.
    if (!m_running.isFinished())
        m_running.cancel();
    m_running = {};
}

int DiffRowsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant DiffRowsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const DiffRow& row = m_rows[std::size_t(index.row())];
    switch (role) {
    case TextRole:
        return row.text;
    case KindRole:
        return int(row.kind);
    case ContinuedRole:
        return row.continued;
    default:
        return {};
    }
}

QHash<int, QByteArray> DiffRowsModel::roleNames() const
{
    return {{TextRole, "text"}, {KindRole, "kind"}, {ContinuedRole, "continued"}};
}

} // namespace qm
