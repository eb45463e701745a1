#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

namespace qm {

// One entry of the toolbar's source-and-model menu.
struct SourceMenuEntry {
    enum class Kind { section, hint, model, onDevice, server, manualServer, divider, settings };
    Kind kind = Kind::hint;
    QString text;
    QString icon;        // symbol name ("checkmark", "cpu", "network", "gearshape"); empty: none
    QString id;          // a model's id, a discovered server's id
    bool checked = false;
};

// The menu's entries as rows for a list view, which makes items only for the rows in sight: a
// server listing a hundred thousand models must not make a hundred thousand menu items.
//
// Threading: GUI thread.
class SourceMenuEntryList final : public QAbstractListModel {
    Q_OBJECT
public:
    // kind ("section", "hint", "model", "onDevice", "server", "manualServer", "divider",
    // "settings"), text, icon, entryId, checked, actionable.
    enum Roles { KindRole = Qt::UserRole + 1, TextRole, IconRole, EntryIdRole, CheckedRole, ActionableRole };

    using QAbstractListModel::QAbstractListModel;

    void setEntries(QList<SourceMenuEntry> entries);
    const QList<SourceMenuEntry>& entries() const { return m_entries; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row the arrow keys move to from `row` (-1: none yet) one way (`step` +1 down, -1 up):
    // the nearest entry that can be chosen, past section titles, hints and dividers. From none,
    // Down goes to the first such entry and Up to the last; past the last one it stays at `row`.
    Q_INVOKABLE int nextChoosableRow(int row, int step) const;

    static QString kindText(SourceMenuEntry::Kind kind);
    static bool isActionable(SourceMenuEntry::Kind kind);

private:
    QList<SourceMenuEntry> m_entries;
};

} // namespace qm
