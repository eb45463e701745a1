#pragma once

#include "app/startup.h"

#include <QQmlApplicationEngine>

#include <memory>

namespace qm {

class AppState;
class BackendDiscovery;
class GuiExecutor;
class ModelBackend;
class StoreOpening;

// The application's long-lived objects, made in this order and gone in the reverse: the settings
// (startUp()), the backend discovery, the on-device backend over the shared model manager, the
// one AppState, and the engine that shows the main window. The session store is opened on a
// thread of its own meanwhile (a large store takes seconds to check when it is not cached) and
// handed to the AppState when it is ready; until then the window says so.
//
// Threading: GUI thread, after the QApplication exists.
class QuillmoorApp final {
public:
    explicit QuillmoorApp(StartupState state);
    ~QuillmoorApp();

    AppState& appState() { return *m_appState; }
    // Loads the main window; false when it could not be created.
    bool showMainWindow();

private:
    StartupState m_state;
    std::unique_ptr<BackendDiscovery> m_discovery;
    std::shared_ptr<GuiExecutor> m_gui;
    std::shared_ptr<ModelBackend> m_embeddedBackend;
    std::unique_ptr<AppState> m_appState;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<StoreOpening> m_storeOpening;
};

} // namespace qm
