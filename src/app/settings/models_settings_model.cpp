/*
 * Turns the state of an AppState and its model manager into the texts, rows and dialog of the
 * models tab, and sends the user's choices, downloads and deletions back to them. setAppState()
 * rebuilds the rows and connections, after which signals refresh the cached summary and disk use.
 * Actions name a model by its repo and look it up in the catalog when needed. A download that does
 * not fit parks its repo in m_lowMemoryRepo until the user confirms or dismisses it. Choices and
 * deletions leave their outcome in the choice error.
 */
#include "app/settings/models_settings_model.h"

#include "app/app_state.h"
#include "app/on_device_support.h"
#include "app/settings/byte_count_text.h"
#include "app/settings/embedded_model_rows.h"
#include "app/settings/settings_display.h"
#include "app/settings/settings_texts.h"
#include "backends/embedded/embedded_model_manager.h"
#include "platform/logging.h"

namespace qm {

namespace {

// Returns a copy of the first match, so callers hold no reference into the catalog.
std::optional<CodingModel> catalogEntry(const EmbeddedModelManager& manager, const QString& repo)
{
    for (const CodingModel& model : manager.catalog()) {
        if (model.id() == repo)
            return model;
    }
    return std::nullopt;
}

// The result serves as a change detector: watchDownloadedCount() compares it with the last count
// it stored.
int downloadedCount(const EmbeddedModelManager& manager)
{
    int count = 0;
    for (const DownloadState& state : manager.downloadStates()) {
        if (state.kind == DownloadState::Kind::downloaded)
            ++count;
    }
    return count;
}

} // namespace

ModelsSettingsModel::ModelsSettingsModel(QObject* parent)
    : QObject(parent)
    , m_memory(MemoryBudget::ofThisMachine())
{
}

// Defined here because the header only forward-declares EmbeddedModelRows, and unique_ptr needs
// the complete type to delete it.
ModelsSettingsModel::~ModelsSettingsModel() = default;

// Null without an AppState, after the AppState has been destroyed (m_appState is a QPointer), or
// when it has no manager; callers test for this.
EmbeddedModelManager* ModelsSettingsModel::manager() const
{
    return m_appState ? m_appState->modelManager() : nullptr;
}

void ModelsSettingsModel::setAppState(AppState* state)
{
    if (state == m_appState)
        return;
    m_connections.clear();
    m_appState = state;
    // The old rows were built on the previous manager, and an open dialog asks about a model from
    // its catalog, so both go before the new state is read.
    m_rows.reset();
    setLowMemoryRepo(QString());
    if (m_appState) {
        // The loop works because these signals share one signature and so one member-pointer type.
        for (auto signal : {&AppState::settingsChanged, &AppState::activeBackendChanged, &AppState::activeModelIDChanged,
                            &AppState::availableModelsChanged})
            m_connections.add(connect(m_appState, signal, this, &ModelsSettingsModel::updateSummary));
    }
    if (EmbeddedModelManager* models = manager()) {
        m_rows = std::make_unique<EmbeddedModelRows>(*models, m_memory);
        m_rows->setOnDeviceSource(m_appState->isOnDeviceSource());
        // The starting count is taken before downloadStatesChanged is connected, so models already
        // on disk do not look like newly finished downloads.
        m_downloadedCount = downloadedCount(*models);
        m_connections.add(connect(models, &EmbeddedModelManager::totalDownloadedBytesChanged, this,
                                     &ModelsSettingsModel::updateDiskUsed));
        // A new selection, a finished download or a deletion lists the on-device models again;
        // a start, a progress step or a failure does not.
        m_connections.add(connect(models, &EmbeddedModelManager::selectedRepoChanged, this, [this] {
            if (m_appState)
                m_appState->refreshEmbeddedModels();
        }));
        m_connections.add(connect(models, &EmbeddedModelManager::downloadStatesChanged, this,
                                     &ModelsSettingsModel::watchDownloadedCount));
    }
    // Announced only once the rows and connections are in place, so a handler reading catalogRows
    // gets the new model.
    emit appStateChanged();
    emit catalogRowsChanged();
    updateSummary();
    updateDiskUsed();
}

void ModelsSettingsModel::setMemoryBudget(MemoryBudget memory)
{
    m_memory = memory;
    if (EmbeddedModelManager* models = manager()) {
        // The rows take the budget when constructed, so a new budget means new rows. These must be
        // told the source again, and the changed pointer needs its own signal.
        m_rows = std::make_unique<EmbeddedModelRows>(*models, m_memory);
        m_rows->setOnDeviceSource(m_appState->isOnDeviceSource());
        emit catalogRowsChanged();
    }
}

void ModelsSettingsModel::watchDownloadedCount()
{
    const EmbeddedModelManager* models = manager();
    if (!models)
        return;
    const int count = downloadedCount(*models);
    // With two models on disk, progress on a third leaves the count at 2 and stops here; its
    // completion makes it 3 and refreshes the list.
    if (count == m_downloadedCount)
        return;
    m_downloadedCount = count;
    if (m_appState)
        m_appState->refreshEmbeddedModels();
}

void ModelsSettingsModel::updateSummary()
{
    QString text;
    QString symbol = QStringLiteral("cpu");
    if (m_appState) {
        const std::shared_ptr<ModelBackend>& backend = m_appState->activeBackend();
        // The qm:: is needed because the member function of the same name hides the free one.
        text = qm::currentlyUsingText(m_appState->settings().inferenceSource,
                                  backend ? std::optional(backend->displayName()) : std::nullopt,
                                  m_appState->activeModelID(), m_appState->availableModels());
        if (!m_appState->isOnDeviceSource())
            symbol = QStringLiteral("network");
        // Done before the early return below, so the rows learn of the source even when the
        // summary stays the same.
        if (m_rows)
            m_rows->setOnDeviceSource(m_appState->isOnDeviceSource());
    }
    if (text == m_currentlyUsing && symbol == m_currentlyUsingSymbol)
        return;
    m_currentlyUsing = text;
    m_currentlyUsingSymbol = symbol;
    emit summaryChanged();
}

void ModelsSettingsModel::updateDiskUsed()
{
    const EmbeddedModelManager* models = manager();
    // Without a manager this shows the text for 0 bytes.
    const QString text = byteCountText(models ? models->totalDownloadedBytes() : 0, ByteCountStyle::file);
    if (text == m_diskUsed)
        return;
    m_diskUsed = text;
    emit diskUsedChanged();
}

QString ModelsSettingsModel::currentlyUsingText() const { return m_currentlyUsing; }
QString ModelsSettingsModel::currentlyUsingSymbol() const { return m_currentlyUsingSymbol; }
QString ModelsSettingsModel::diskUsedText() const { return m_diskUsed; }
QAbstractItemModel* ModelsSettingsModel::catalogRows() const { return m_rows.get(); }

void ModelsSettingsModel::setShowAdvanced(bool show)
{
    if (show == m_showAdvanced)
        return;
    m_showAdvanced = show;
    emit showAdvancedChanged();
}

void ModelsSettingsModel::setAddressField(const QString& text)
{
    if (text == m_addressField)
        return;
    m_addressField = text;
    emit addressFieldChanged();
}

void ModelsSettingsModel::setTokenField(const QString& text)
{
    if (text == m_tokenField)
        return;
    m_tokenField = text;
    emit tokenFieldChanged();
}

void ModelsSettingsModel::shown()
{
    if (!m_appState)
        return;
    const AppSettings& settings = m_appState->settings();
    setShowAdvanced(!m_appState->isOnDeviceSource());
    // Host and port must both be saved; one alone leaves the field empty.
    setAddressField(settings.manualBackendHost && settings.manualBackendPort
                        ? hostPortText(*settings.manualBackendHost, *settings.manualBackendPort)
                        : QString());
    setTokenField(settings.manualBackendAuthToken.value_or(QString()));
    setChoiceError({}, {});
}

void ModelsSettingsModel::tapSelectionMark(const QString& repo)
{
    const EmbeddedModelManager* models = manager();
    // This download check belongs to the selection mark only; useModel() goes to choose() without
    // it.
    if (!models || models->downloadState(repo).kind != DownloadState::Kind::downloaded)
        return;
    choose(repo);
}

void ModelsSettingsModel::useModel(const QString& repo)
{
    if (m_appState)
        choose(repo);
}

// Needs a live m_appState, which it dereferences when there is no error. Both callers make sure of
// it, tapSelectionMark() by way of manager().
void ModelsSettingsModel::choose(const QString& repo)
{
    const std::optional<CodingModel> model = manager() ? catalogEntry(*manager(), repo) : std::nullopt;
    // A repo missing from the catalog is named by the repo itself. Storing an empty result also
    // clears the error of an earlier choice, and the test below reads it as permission to select.
    setChoiceError(notSupportedError(model ? model->info.displayName : repo, repo), repo);
    if (m_choiceError.isEmpty())
        m_appState->selectEmbeddedModel(repo);
}

void ModelsSettingsModel::setChoiceError(const QString& error, const QString& repo)
{
    // The repo is dropped when there is no error, so no row stays marked. The same error for a
    // different repo still notifies.
    const QString errorRepo = error.isEmpty() ? QString() : repo;
    if (error == m_choiceError && errorRepo == m_choiceErrorRepo)
        return;
    m_choiceError = error;
    m_choiceErrorRepo = errorRepo;
    emit choiceErrorChanged();
}

void ModelsSettingsModel::deleteModel(const QString& repo)
{
    EmbeddedModelManager* models = manager();
    if (!models)
        return;
    if (const std::optional<CodingModel> model = catalogEntry(*models, repo))
        setChoiceError(models->deleteModel(*model).value_or(QString()), repo);
}

void ModelsSettingsModel::requestDownload(const QString& repo)
{
    const EmbeddedModelManager* models = manager();
    if (!models)
        return;
    const std::optional<CodingModel> model = catalogEntry(*models, repo);
    if (!model)
        return;
    // With 16 GiB, usable() is 9 GiB: a 6 GiB download needs 7.8 and starts, while a 7 GiB one
    // needs 9.1 and opens the dialog.
    if (m_memory.fits(model->info.downloadSizeBytes))
        startDownload(repo);
    else
        setLowMemoryRepo(repo);
}

void ModelsSettingsModel::downloadAnyway()
{
    // Copied first, because closing the dialog empties the member. A second call then finds no
    // repo and starts nothing.
    const QString repo = m_lowMemoryRepo;
    setLowMemoryRepo(QString());
    if (!repo.isEmpty())
        startDownload(repo);
}

void ModelsSettingsModel::dismissLowMemory() { setLowMemoryRepo(QString()); }

void ModelsSettingsModel::startDownload(const QString& repo)
{
    EmbeddedModelManager* models = manager();
    if (!models)
        return;
    // Looked up by repo because the dialog keeps only that, not the model.
    if (const std::optional<CodingModel> model = catalogEntry(*models, repo)) {
        qCInfo(lcApp).noquote() << "Downloading the on-device model" << repo;
        models->download(*model); // the manager owns it; its states show how it goes
    }
}

void ModelsSettingsModel::setLowMemoryRepo(const QString& repo)
{
    if (repo == m_lowMemoryRepo)
        return;
    m_lowMemoryRepo = repo;
    // One signal covers the dialog's visibility, title and message, which all derive from this
    // repo.
    emit lowMemoryConfirmChanged();
}

QString ModelsSettingsModel::lowMemoryTitle() const
{
    const EmbeddedModelManager* models = manager();
    const std::optional<CodingModel> model = models ? catalogEntry(*models, m_lowMemoryRepo) : std::nullopt;
    return model ? settings_texts::lowMemoryTitle(model->info.displayName) : QString();
}

QString ModelsSettingsModel::lowMemoryMessage() const
{
    const EmbeddedModelManager* models = manager();
    const std::optional<CodingModel> model = models ? catalogEntry(*models, m_lowMemoryRepo) : std::nullopt;
    if (!model)
        return {};
    // Uses the same need() and usable() that fits() compares, so the dialog's figures match the
    // reason it opened.
    return settings_texts::lowMemoryMessage(
        byteCountText(MemoryBudget::need(model->info.downloadSizeBytes), ByteCountStyle::memory),
        byteCountText(m_memory.usable(), ByteCountStyle::memory), byteCountText(m_memory.physical, ByteCountStyle::memory));
}

} // namespace qm
