#pragma once

#include "app/settings/memory_budget.h"
#include "app/settings/scoped_connections.h"

#include <QAbstractItemModel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace qm {

class AppState;
class EmbeddedModelManager;
class EmbeddedModelRows;

// The Models tab of the settings window: the "Currently using" summary, the on-device catalog
// with its actions and the low-memory dialog, the disk use, and the custom-server fields that
// the model-server section edits. The model manager is the AppState's.
//
// Threading: GUI thread. Every property notifies only on a real change. Downloads belong to the
// model manager: this object starts them and never waits for or stops them.
class ModelsSettingsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(qm::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString currentlyUsingText READ currentlyUsingText NOTIFY summaryChanged)
    Q_PROPERTY(QString currentlyUsingSymbol READ currentlyUsingSymbol NOTIFY summaryChanged) // "network" or "cpu"
    Q_PROPERTY(QString diskUsedText READ diskUsedText NOTIFY diskUsedChanged)
    // Headings and model rows (see EmbeddedModelRows); null until an AppState with a manager is set.
    Q_PROPERTY(QAbstractItemModel* catalogRows READ catalogRows NOTIFY catalogRowsChanged)
    Q_PROPERTY(bool showAdvanced READ showAdvanced WRITE setShowAdvanced NOTIFY showAdvancedChanged)
    Q_PROPERTY(QString addressField READ addressField WRITE setAddressField NOTIFY addressFieldChanged)
    Q_PROPERTY(QString tokenField READ tokenField WRITE setTokenField NOTIFY tokenFieldChanged)
    // The low-memory dialog: shown for one model at a time.
    Q_PROPERTY(bool showLowMemoryConfirm READ showLowMemoryConfirm NOTIFY lowMemoryConfirmChanged)
    Q_PROPERTY(QString lowMemoryTitle READ lowMemoryTitle NOTIFY lowMemoryConfirmChanged)
    Q_PROPERTY(QString lowMemoryMessage READ lowMemoryMessage NOTIFY lowMemoryConfirmChanged)
    // Why the model just chosen cannot be used, or why the one just deleted was kept; empty after
    // a choice or deletion that worked and when shown.
    Q_PROPERTY(QString choiceError READ choiceError NOTIFY choiceErrorChanged)
    // The model whose row choiceError is about, so it shows beside that row; empty with it.
    Q_PROPERTY(QString choiceErrorRepo READ choiceErrorRepo NOTIFY choiceErrorChanged)

public:
    explicit ModelsSettingsModel(QObject* parent = nullptr);
    ~ModelsSettingsModel() override;

    AppState* appState() const { return m_appState; }
    void setAppState(AppState* state);

    // The memory the rows are judged against; this machine's by default.
    void setMemoryBudget(MemoryBudget memory);
    MemoryBudget memoryBudget() const { return m_memory; }

    QString currentlyUsingText() const;
    QString currentlyUsingSymbol() const;
    QString diskUsedText() const;
    QAbstractItemModel* catalogRows() const;
    EmbeddedModelRows* rows() const { return m_rows.get(); }

    bool showAdvanced() const { return m_showAdvanced; }
    void setShowAdvanced(bool show);
    QString addressField() const { return m_addressField; }
    void setAddressField(const QString& text);
    QString tokenField() const { return m_tokenField; }
    void setTokenField(const QString& text);

    bool showLowMemoryConfirm() const { return !m_lowMemoryRepo.isEmpty(); }
    QString lowMemoryTitle() const;
    QString lowMemoryMessage() const;
    QString choiceError() const { return m_choiceError; }
    QString choiceErrorRepo() const { return m_choiceErrorRepo; }

    // Each time the tab is shown: the server section is expanded exactly while a server is the
    // source, and the fields show the saved custom address and the stored token (edits not sent
    // are dropped).
    Q_INVOKABLE void shown();

    // A tap on a row's selection mark: selects the model when it is downloaded, else nothing.
    // A model this build cannot run is not selected: choiceError says why.
    Q_INVOKABLE void tapSelectionMark(const QString& repo);
    // "Use this model", with the same check.
    Q_INVOKABLE void useModel(const QString& repo);
    // "Delete": at once, without asking; a model being loaded is kept and choiceError says why.
    Q_INVOKABLE void deleteModel(const QString& repo);
    // "Download" and "Retry": downloads when the model fits in memory, else opens the dialog.
    Q_INVOKABLE void requestDownload(const QString& repo);
    // The dialog's "Download anyway".
    Q_INVOKABLE void downloadAnyway();
    // The dialog's "Cancel", or the dialog closed otherwise.
    Q_INVOKABLE void dismissLowMemory();

signals:
    void appStateChanged();
    void catalogRowsChanged();
    void summaryChanged();
    void diskUsedChanged();
    void showAdvancedChanged();
    void addressFieldChanged();
    void tokenFieldChanged();
    void lowMemoryConfirmChanged();
    void choiceErrorChanged();

private:
    EmbeddedModelManager* manager() const;
    void startDownload(const QString& repo);
    void updateSummary();
    void updateDiskUsed();
    void watchDownloadedCount();
    void setLowMemoryRepo(const QString& repo);
    void choose(const QString& repo);
    void setChoiceError(const QString& error, const QString& repo);

    QPointer<AppState> m_appState;
    std::unique_ptr<EmbeddedModelRows> m_rows;
    MemoryBudget m_memory;
    QString m_currentlyUsing;
    QString m_currentlyUsingSymbol;
    QString m_diskUsed;
    bool m_showAdvanced = false;
    QString m_addressField;
    QString m_tokenField;
    QString m_lowMemoryRepo; // the model the dialog asks about; empty while it is closed
    QString m_choiceError;
    QString m_choiceErrorRepo;
    int m_downloadedCount = 0;
    ScopedConnections m_connections;
};

} // namespace qm
