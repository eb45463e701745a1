#include "app/quillmoor_app.h"

#include "app/app_qml.h"
#include "app/app_state.h"
#include "app/store_opening.h"
#include "backends/backend_discovery.h"
#include "backends/embedded/embedded_backend.h"
#include "backends/embedded/embedded_model_manager.h"
#include "backends/embedded/manager_model_store.h"
#include "platform/gui_executor.h"
#include "platform/logging.h"

#include <QCoreApplication>
#include <QQuickWindow>

#include <cstdlib>

namespace qm {

QuillmoorApp::QuillmoorApp(StartupState state)
    : m_state(std::move(state))
    , m_discovery(std::make_unique<BackendDiscoveryService>())
    , m_gui(std::make_shared<GuiExecutor>())
{
    EmbeddedModelManager& models = EmbeddedModelManager::shared();
    auto embedded = std::make_shared<EmbeddedMLXBackend>(std::make_shared<ManagerModelStore>(models, m_gui));
    m_embeddedBackend = embedded;
    // A deleted model leaves memory (and its mapped files the disk) without waiting for another load.
    QObject::connect(&models, &EmbeddedModelManager::modelDeleted, &models,
                     [backend = std::weak_ptr<EmbeddedMLXBackend>(embedded)](const QString& repository) {
                         if (const auto held = backend.lock())
                             held->releaseModel(repository);
                     });

    AppStateServices services;
    services.storeOpensLater = true;
    services.settingsFile = m_state.settingsFile.get();
    services.discovery = m_discovery.get();
    services.modelManager = &models;
    services.embeddedBackend = m_embeddedBackend;
    m_appState = std::make_unique<AppState>(std::move(services), m_state.settings);
    for (const QString& notice : std::as_const(m_state.notices))
        m_appState->addNotice(notice);

    m_storeOpening = std::make_unique<StoreOpening>(
        sessionStorePath(), SessionStore::Options{},
        [this](ModelContainer container) {
            m_state.store = std::move(container.store);
            logStoreInUse(*m_state.store);
            m_appState->useStore(m_state.store.get(), container.notices);
        },
        [](const QString& error) {
            reportFatalStartupError(error);
            QCoreApplication::exit(EXIT_FAILURE);
        });
    // Quitting while a large store is still being checked does not wait for the check.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, m_storeOpening.get(), &StoreOpening::cancel);
}

QuillmoorApp::~QuillmoorApp()
{
    m_storeOpening->cancel(); // stops a check of the store still under way
    m_engine.reset(); // the views go before the state they show
    m_appState.reset();
    m_storeOpening.reset(); // waits for an opening still under way
}

bool QuillmoorApp::showMainWindow()
{
    m_engine = std::make_unique<QQmlApplicationEngine>();
    installAppState(*m_engine, *m_appState);
    m_engine->load(mainWindowUrl());
    if (m_engine->rootObjects().isEmpty())
        return false;
    if (auto* window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst())) {
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [] { qCInfo(lcApp) << "Main window shown"; },
                         Qt::SingleShotConnection);
    }
    return true;
}

} // namespace qm
