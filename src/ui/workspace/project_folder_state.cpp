/*
 * Maps each folder problem to the headline and hint that the sidebar shows for it.
 */
#include "ui/workspace/project_folder_state.h"

namespace qm {

FolderProblemText folderProblemText(FolderProblem problem)
{
    switch (problem) {
    case FolderProblem::none:
        return {};
    case FolderProblem::missing:
        return {QStringLiteral("Project folder not found"),
                QStringLiteral("It was moved or deleted. The files show again when it is back.")};
    case FolderProblem::notAFolder:
        return {QStringLiteral("The project path is not a folder"),
                QStringLiteral("Open a folder to see its files.")};
    case FolderProblem::unreadable:
        return {QStringLiteral("Can't read the project folder"),
                QStringLiteral("You have no permission to list it. The files show again once you do.")};
    }
    // Reached by a value that no case names; the switch has no default, so compilers can warn when
    // a new enumerator is not handled.
    return {};
}

} // namespace qm
