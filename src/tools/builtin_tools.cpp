/*
 * Gathers the definition each tool supplies for itself into one list, so callers need none of the
 * tool headers.
 */
#include "tools/builtin_tools.h"

#include "tools/edit_file_tool.h"
#include "tools/list_directory_tool.h"
#include "tools/read_file_tool.h"
#include "tools/run_command_tool.h"
#include "tools/search_files_tool.h"
#include "tools/write_file_tool.h"

namespace qm {

QList<AnyToolDefinition> builtInToolDefinitions()
{
    // The list is built anew on every call, in this order; another tool needs its include above
    // and an entry here.
    return {ReadFileTool::definition(),   WriteFileTool::definition(),   EditFileTool::definition(),
            ListDirectoryTool::definition(), SearchFilesTool::definition(), RunCommandTool::definition()};
}

} // namespace qm
