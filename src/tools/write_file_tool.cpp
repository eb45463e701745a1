/*
 * Replaces a whole file with the given text, or reports why it did not. The checks in invoke come
 * first: the project folder, the kind of the target, whether it changed since it was shown, and
 * whether the path names a file. Folder creation, the backup and the write follow in that order.
 * Refusals come back as error results, while arguments that do not decode throw.
 */
#include "tools/write_file_tool.h"

#include "tools/created_folders.h"
#include "tools/file_access.h"
#include "tools/file_change.h"
#include "tools/tool_framework.h"

#include <QFileInfo>

namespace qm::WriteFileTool {

namespace {

const char kToolName[] = "write_file";

// A path whose last part is empty, "." or ".." ("new/", "new/.") names a folder: no file can be
// written there.
bool namesAFolder(const QString& path)
{
    // Without a slash lastIndexOf gives -1, so mid starts at 0 and the whole text is tested.
    const QStringView last = QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return last.isEmpty() || last == u"." || last == u"..";
}

} // namespace

Input Input::decode(const QByteArray& arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, QLatin1String(kToolName));
    // A NUL character is refused in the path but allowed in the content, which is data and not a
    // system text.
    return Input{args.requiredSystemText("path"), args.requiredString("content")};
}

const AnyToolDefinition& definition()
{
    static const AnyToolDefinition def{
        QLatin1String(kToolName),
        QStringLiteral("Write text to a file, replacing its entire contents. A diff is shown before the write is "
                       "applied."),
        RiskLevel::write,
        makeSchema({{"path", "string", "Absolute or project-relative path.", true},
                    {"content", "string", "Full new content of the file.", true}}),
        &invoke,
    };
    return def;
}

ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken&)
{
    const Input input = Input::decode(arguments);
    const QString resolved = resolveToolPath(input.path, context.projectRoot);
    if (auto gone = refuseIfProjectFolderGone(resolved, context.projectRoot))
        return *gone;
    const PathKind kind = pathKind(resolved);
    if (kind == PathKind::folder || kind == PathKind::other) {
        return errorResult(QStringLiteral("Cannot write to %1: it is not a regular file (a folder, FIFO, device or "
                                          "socket). Nothing was written.")
                               .arg(input.path));
    }
    if (auto refused = refuseIfChangedSinceShown(context, currentFileState(resolved), input.path))
        return *refused;
    // The kind check above stops a folder that exists; this one catches a path such as "new/"
    // where nothing exists yet, before any folder is made for it.
    if (namesAFolder(resolved)) {
        return errorResult(
            QStringLiteral("Cannot write to %1: the path ends in a folder, not a file name. Nothing was written.")
                .arg(input.path));
    }
    CreatedFolders folders = CreatedFolders::make(QFileInfo(resolved).absolutePath(), input.path);
    // This has to come before the write, which replaces the old content.
    backUpBeforeChange(context, resolved);
    // Encoded once, so the size reported is that of the bytes written, not of the characters: "é"
    // counts as 2.
    const QByteArray bytes = input.content.toUtf8();
    writeFileAtomically(resolved, bytes, input.path);
    // Reached only when the write did not throw.
    folders.keep();
    return successResult(QStringLiteral("Wrote %1 bytes to %2.").arg(bytes.size()).arg(input.path));
}

} // namespace qm::WriteFileTool
