/*
 * Connects a QML engine to the application's state. The types are registered a single time per
 * process, while the AppState object is attached to each engine as a dynamic property, which the
 * singleton's callback looks up when QML asks for AppState. The property must therefore be set
 * before QML resolves the singleton, and installAppState() does both steps in one call.
 */
#include "app/app_qml.h"

#include "agent/agent_session.h"
#include "agent/transcript_model.h"
#include "app/app_state.h"
#include "app/column_widths.h"
#include "app/first_window_size.h"
#include "app/menu_labels.h"
#include "app/settings/agent_settings_model.h"
#include "app/settings/model_server_settings.h"
#include "app/settings/models_settings_model.h"
#include "app/settings/scroll_reveal.h"
#include "app/source_menu_model.h"
#include "ui/agent/renderer_check.h"
#include "ui/qml_registration.h"

#include <QQmlEngine>

#include <mutex>

namespace qm {

namespace {

constexpr const char* kAppStateProperty = "quillmoorAppState";

} // namespace

void registerAppQmlTypes()
{
    static std::once_flag once;
    // Type registration is process-wide in Qt, so a second engine skips this block and only gets
    // its own property.
    std::call_once(once, [] {
        registerUiQmlTypes();
        // One AppState per engine, installed by installAppState().
        qmlRegisterSingletonType<AppState>("Quillmoor", 1, 0, "AppState", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            // Without the property the QVariant is invalid, value<QObject*>() is null and the
            // callback returns no singleton.
            auto* state = qobject_cast<AppState*>(engine->property(kAppStateProperty).value<QObject*>());
            // The engine would otherwise own what a singleton callback returns and delete the
            // caller's AppState along with itself.
            if (state)
                QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
            return state;
        });
        qmlRegisterType<SourceMenuModel>("Quillmoor", 1, 0, "SourceMenuModel");
        qmlRegisterType<ColumnWidths>("Quillmoor", 1, 0, "ColumnWidths");
        qmlRegisterType<FirstWindowSize>("Quillmoor", 1, 0, "FirstWindowSize");
        qmlRegisterType<MenuLabels>("Quillmoor", 1, 0, "MenuLabels");
        qmlRegisterType<ModelsSettingsModel>("Quillmoor", 1, 0, "ModelsSettingsModel");
        qmlRegisterType<ModelServerSettings>("Quillmoor", 1, 0, "ModelServerSettings");
        qmlRegisterType<AgentSettingsModel>("Quillmoor", 1, 0, "AgentSettingsModel");
        qmlRegisterType<ScrollReveal>("Quillmoor", 1, 0, "ScrollReveal");
        qmlRegisterUncreatableType<AgentSession>("Quillmoor", 1, 0, "AgentSession",
                                                 QStringLiteral("Sessions are made by AppState."));
        qmlRegisterUncreatableType<TranscriptModel>("Quillmoor", 1, 0, "TranscriptModel",
                                                    QStringLiteral("A session's transcript."));
    });
}

void installAppState(QQmlEngine& engine, AppState& state)
{
    registerAppQmlTypes();
    // Stored as QObject* because the callback reads back that type. The property holds only the
    // address.
    engine.setProperty(kAppStateProperty, QVariant::fromValue<QObject*>(&state));
    followWindowRenderers(engine);
}

QUrl mainWindowUrl() { return QUrl(QStringLiteral("qrc:/qml/Main.qml")); }

} // namespace qm
