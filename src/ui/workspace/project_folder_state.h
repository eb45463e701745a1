#pragma once

#include "tools/project/project_folder_watch.h"

#include <QString>

namespace qm {

// The sidebar's message for a problem: a headline and a hint; empty texts for none.
struct FolderProblemText {
    QString title;
    QString hint;
};
FolderProblemText folderProblemText(FolderProblem problem);

} // namespace qm
