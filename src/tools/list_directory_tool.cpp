#include "tools/list_directory_tool.h"

#include "platform/cancellation.h"
#include "tools/directory_entries.h"
#include "tools/file_access.h"
#include "tools/tool_framework.h"

#include <QFile>
#include <QStringList>

namespace qm::ListDirectoryTool {

namespace {

const char kToolName[] = "list_directory";

void walk(const OpenFolder& folder, const QByteArray& relativePrefix, qint64 depth, qint64 maxDepth,
          const CancellationToken& cancel, QStringList& lines)
{
    if (maxDepth < depth)
        return;
    if (cancel.isCancelled())
        throw CancelledError();
    for (const DirectoryEntry& entry : folder.entries()) {
        if (noiseNames().contains(entry.displayName()))
            continue;
        const QByteArray relative = relativePrefix + entry.name;
        if (entry.looksLikeFolder()) {
            lines << QString::fromUtf8(escapedName(relative)) + QLatin1Char('/');
            // Links to folders are shown but never entered, so a walk cannot loop.
            if (entry.kind == DirectoryEntry::Kind::folder && depth < maxDepth)
                walk(folder.openChild(entry.name), relative + '/', depth + 1, maxDepth, cancel, lines);
        } else {
            lines << QString::fromUtf8(escapedName(relative));
        }
    }
}

} // namespace

Input Input::decode(const QByteArray& arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, QLatin1String(kToolName));
    return Input{args.optionalString("path"), args.optionalBool("recursive"), args.optionalInteger("maxDepth")};
}

const QSet<QString>& noiseNames()
{
    static const QSet<QString> names = {".git",      "node_modules", ".build", "DerivedData", ".swiftpm", "__pycache__",
                                        ".venv",     "venv",         "dist",   "build",       ".next"};
    return names;
}

const AnyToolDefinition& definition()
{
    static const AnyToolDefinition def{
        QLatin1String(kToolName),
        QStringLiteral("List files and directories at a path (defaults to \".\" = the project root). Set "
                       "recursive:true for a subtree (max depth 3 unless overridden). Skips hidden files and common "
                       "noise (.git, node_modules, .build)."),
        RiskLevel::read,
        makeSchema({{"path", "string", "Project-relative path. Use \".\" for the project root."},
                    {"recursive", "boolean"},
                    {"maxDepth", "integer"}}),
        &invoke,
    };
    return def;
}

ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel)
{
    Input input;
    try {
        input = Input::decode(arguments);
    } catch (const ToolError&) {
        input = Input{}; // bad arguments list the project's top level
    }
    const QString path = input.path.value_or(QString()).isEmpty() ? QStringLiteral(".") : *input.path;
    const bool recursive = input.recursive.value_or(false);
    const qint64 maxDepth = input.maxDepth.value_or(3);

    const QString resolved = resolveToolPath(path, context.projectRoot);
    if (pathKind(resolved) == PathKind::missing)
        return errorResult(QStringLiteral("Path not found: ") + path);

    QStringList lines;
    const OpenFolder folder = OpenFolder::open(QFile::encodeName(resolved));
    if (recursive) {
        walk(folder, QByteArray(), 0, maxDepth, cancel, lines);
    } else {
        for (const DirectoryEntry& entry : folder.entries())
            lines << entry.displayName() + (entry.looksLikeFolder() ? QStringLiteral("/") : QString());
    }
    return successResult(lines.join(QLatin1Char('\n')));
}

} // namespace qm::ListDirectoryTool
