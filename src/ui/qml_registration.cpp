#include "ui/qml_registration.h"

#include "ui/agent/agent_panel_model.h"
#include "ui/palette.h"

#include <QQmlEngine>

namespace qm {

void registerUiQmlTypes()
{
    qmlRegisterSingletonType<Palette>("Quillmoor", 1, 0, "Theme",
                                      [](QQmlEngine*, QJSEngine*) -> QObject* { return new Palette; });
    // View-models of the agent panel and the workspace: one line each, in the "Quillmoor" module.
    qmlRegisterType<AgentPanelModel>("Quillmoor", 1, 0, "AgentPanelModel");
}

} // namespace qm
