#include "ui/qml_registration.h"

#include "ui/agent/agent_panel_model.h"
#include "ui/agent/frame_pacing.h"
#include "ui/agent/image_chooser_folder.h"
#include "ui/agent/stepped_phase.h"
#include "ui/palette.h"
#include "ui/tab_focus_exit.h"
#include "ui/workspace/code_view_model.h"
#include "ui/workspace/sidebar_model.h"
#include "ui/workspace/web_preview_model.h"
#include "ui/workspace/workspace_model.h"

#include <QQmlEngine>

namespace qm {

void registerUiQmlTypes()
{
    qmlRegisterSingletonType<Palette>("Quillmoor", 1, 0, "Theme",
                                      [](QQmlEngine*, QJSEngine*) -> QObject* { return new Palette; });
    // View-models of the agent panel and the workspace: one line each, in the "Quillmoor" module.
    qmlRegisterType<SidebarModel>("Quillmoor", 1, 0, "SidebarModel");
    qmlRegisterType<WorkspaceModel>("Quillmoor", 1, 0, "WorkspaceModel");
    qmlRegisterType<CodeViewModel>("Quillmoor", 1, 0, "CodeViewModel");
    qmlRegisterType<WebPreviewModel>("Quillmoor", 1, 0, "WebPreviewModel");
    qmlRegisterType<TabFocusExit>("Quillmoor", 1, 0, "TabFocusExit");
    qmlRegisterUncreatableType<TextBlocksModel>("Quillmoor", 1, 0, "TextBlocksModel", QStringLiteral("made by CodeViewModel"));
    qmlRegisterUncreatableType<DiffRowsModel>("Quillmoor", 1, 0, "DiffRowsModel", QStringLiteral("made by WorkspaceModel"));
    qmlRegisterType<AgentPanelModel>("Quillmoor", 1, 0, "AgentPanelModel");
    // The pace of looping animations (stepped when frames are drawn on the CPU), one per engine.
    qmlRegisterSingletonType<FramePacing>("Quillmoor", 1, 0, "FramePacing",
                                          [](QQmlEngine*, QJSEngine*) -> QObject* { return new FramePacing; });
    // Where the image chooser opens: the folder images were last picked from in this run.
    qmlRegisterSingletonType<ImageChooserFolder>("Quillmoor", 1, 0, "ImageChooserFolder",
                                                 [](QQmlEngine*, QJSEngine*) -> QObject* { return new ImageChooserFolder; });
    qmlRegisterType<SteppedPhase>("Quillmoor", 1, 0, "SteppedPhase");
}

} // namespace qm
