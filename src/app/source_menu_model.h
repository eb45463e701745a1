#pragma once

#include "app/source_menu_entry_list.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace qm {

class AppState;

// What the toolbar's source-and-model menu shows, from the AppState: the title, the colour of the
// backend dot and the entries top to bottom; trigger() carries out an entry's action.
//
// Threading: GUI thread. Rebuilt on every change of the AppState's backend, models, active model,
// discovered servers and settings; `changed` fires only when something differs.
class SourceMenuModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(qm::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY changed)
    // The entries as rows (see SourceMenuEntryList), and the longest entry text, by which the
    // menu takes its width without making an item for every entry.
    Q_PROPERTY(QAbstractItemModel* entryModel READ entryModel CONSTANT)
    Q_PROPERTY(QString widestText READ widestText NOTIFY changed)
    // The texts of the hint entries ("No models available", ...): what is missing before a
    // session can start; empty once models are listed. The empty agent panel shows them too.
    Q_PROPERTY(QStringList hints READ hints NOTIFY changed)

public:
    explicit SourceMenuModel(QObject* parent = nullptr);

    AppState* appState() const { return m_appState; }
    void setAppState(AppState* state);

    QString title() const { return m_title; }
    QColor dotColor() const { return m_dotColor; }
    const QList<SourceMenuEntry>& entries() const { return m_entryList.entries(); }
    QAbstractItemModel* entryModel() { return &m_entryList; }
    QString widestText() const;
    QStringList hints() const;

    // The entry's action (an entry without one does nothing). "Open Settings…" asks for the
    // settings window through settingsRequested().
    Q_INVOKABLE void trigger(int index);

signals:
    void appStateChanged();
    void changed();
    void settingsRequested();

private:
    void rebuild();

    QPointer<AppState> m_appState;
    QString m_title;
    QColor m_dotColor;
    SourceMenuEntryList m_entryList; // the entries, as the menu's list shows them
};

} // namespace qm
