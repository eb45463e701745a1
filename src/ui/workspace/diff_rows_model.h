#pragma once

#include "ui/workspace/diff_rows.h"

#include <QAbstractListModel>
#include <QFuture>

#include <vector>

namespace qm {

// The rows of one pending change, computed once per change: small changes at once, large ones
// on the global pool so the window never waits for the line diff. GUI thread only.
class DiffRowsModel final : public QAbstractListModel {
    Q_OBJECT
    // False while the rows of the current change are being computed.
    Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)
    // True when the line diff of the current change could not be computed (out of memory).
    Q_PROPERTY(bool failed READ hasFailed NOTIFY readyChanged)

public:
    enum Role { TextRole = Qt::UserRole + 1, KindRole, ContinuedRole };
    Q_ENUM(Role)

    // Changes whose texts together hold fewer characters are computed on the calling thread.
    static constexpr qsizetype kSynchronousLimit = 64 * 1024;

    explicit DiffRowsModel(QObject* parent = nullptr);
    ~DiffRowsModel() override;

    // Shows the change from `before` to `after`; a computation still running for an earlier
    // change is cancelled and its rows never shown.
    void setTexts(const QString& before, const QString& after);
    // As setTexts(), computing off the GUI thread whatever the size.
    void setTextsInBackground(const QString& before, const QString& after);

    bool isReady() const { return m_ready; }
    bool hasFailed() const { return m_failed; }
    const std::vector<DiffRow>& rows() const { return m_rows; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void readyChanged();

private:
    void publish(std::vector<DiffRow> rows, bool failed);
    void cancelRunning();

    std::vector<DiffRow> m_rows;
    bool m_ready = true;
    bool m_failed = false;
    quint64 m_generation = 0; // of the latest change; results of earlier ones are dropped
    QFuture<std::vector<MyersDiff::Line>> m_running;
};

} // namespace qm
