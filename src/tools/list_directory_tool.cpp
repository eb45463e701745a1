/*
 * Lists a folder as plain text lines, with a slash after each folder name. invoke decodes the
 * arguments, resolves the path against the project root, answers a missing path with an error
 * result and then fills one Listing, either straight from the folder's entries or through the
 * recursive walk. That Listing is the state both ways share: it measures the text as it grows and
 * remembers why a listing stopped short, which text() then tells the model. definition() hands
 * invoke to the framework, and its argument names must match those Input::decode reads.
 */
#include "tools/list_directory_tool.h"

#include "platform/cancellation.h"
#include "tools/directory_entries.h"
#include "tools/file_access.h"
#include "tools/shown_lines.h"
#include "tools/tool_framework.h"

#include <QFile>
#include <QStringList>

namespace qm::ListDirectoryTool {

namespace {

const char kToolName[] = "list_directory";

// The listing's lines, which stop growing once they pass the result's size limit.
class Listing final {
public:
    // False once the listing is full: the line was not kept, and nothing more will be.
    bool add(QString line)
    {
        if (m_full)
            return false;
        // The extra unit is the line feed that text() puts between lines.
        m_bytes += line.size() + 1;
        m_lines << std::move(line);
        // Checked after the line is stored, so the line that crosses the limit is still kept. With
        // 3 units left, a line of 9 adds 10, ends 7 over the limit and is listed; the next add
        // returns false.
        m_full = m_bytes >= kMaxResultBytes;
        return true;
    }
    bool isFull() const { return m_full; }

    // A folder at the deepest level a walk enters had subfolders that were not listed.
    void noteDepthLimit() { m_depthLimited = true; }

    // Adds at most one note. A full listing wins over the depth note, because a walk that stopped
    // early cannot tell what the deeper folders held.
    QString text() const
    {
        QString text = m_lines.join(QLatin1Char('\n'));
        if (m_full)
            text += QStringLiteral("\n\n[Listing stopped at 1 MB. List a subfolder, or use a smaller maxDepth, to see "
                                   "more.]");
        else if (m_depthLimited)
            text += QStringLiteral("\n\n[Folders more than %1 levels deep were not entered. List a deeper subfolder to "
                                   "see them.]")
                        .arg(kMaxFolderDepth);
        return text;
    }

private:
    bool m_depthLimited = false;
    QStringList m_lines;
    qsizetype m_bytes = 0; // UTF-16 units, a close enough measure
    bool m_full = false;
};

// Writes each entry before the contents of its folder. Depth counts from 0 at the listed folder,
// so maxDepth 0 gives the top level alone, and with the default 3 the line "a/b/c/d/" appears but
// nothing inside d does.
void walk(const OpenFolder& folder, const QByteArray& relativePrefix, qint64 depth, qint64 maxDepth,
          const CancellationToken& cancel, Listing& listing)
{
    // Only a negative maxDepth gets here, and it gives an empty listing; the recursive call below
    // never passes a depth above maxDepth.
    if (maxDepth < depth)
        return;
    // Looked at once per folder, not per entry, and the exception leaves through all levels of the
    // walk, so the partial listing is dropped.
    if (cancel.isCancelled())
        throw CancelledError();
    for (const DirectoryEntry& entry : folder.entries()) {
        // Stops this level and, as the recursion returns, every level above it. That is why the
        // results of the add calls below can be ignored.
        if (listing.isFull())
            return;
        if (noiseNames().contains(entry.displayName()))
            continue;
        // The path keeps the raw bytes of the names. Escaping is for the printed line only;
        // openChild needs the name as the folder gave it.
        const QByteArray relative = relativePrefix + entry.name;
        if (entry.looksLikeFolder()) {
            listing.add(QString::fromUtf8(escapedName(relative)) + QLatin1Char('/'));
            // Links to folders are shown but never entered, so a walk cannot loop.
            if (entry.kind == DirectoryEntry::Kind::folder && depth < maxDepth) {
                // This bound holds however large maxDepth is. Each level keeps its OpenFolder
                // alive until its walk returns, so it limits both the stack and the folders held
                // at once.
                if (depth + 1 >= kMaxFolderDepth)
                    listing.noteDepthLimit();
                else
                    walk(folder.openChild(entry.name), relative + '/', depth + 1, maxDepth, cancel, listing);
            }
        } else {
            listing.add(QString::fromUtf8(escapedName(relative)));
        }
    }
}

} // namespace

Input Input::decode(const QByteArray& arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, QLatin1String(kToolName));
    return Input{args.optionalSystemText("path"), args.optionalBool("recursive"), args.optionalInteger("maxDepth")};
}

// Compared with the whole name and with case: "build" is left out, "builds" and "Build" are
// listed.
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
    // An absent path and an empty one both mean the project root. The dereference is reached only
    // when the path has a value.
    const QString path = input.path.value_or(QString()).isEmpty() ? QStringLiteral(".") : *input.path;
    const bool recursive = input.recursive.value_or(false);
    const qint64 maxDepth = input.maxDepth.value_or(3);

    const QString resolved = resolveToolPath(path, context.projectRoot);
    if (auto gone = refuseIfProjectFolderGone(resolved, context.projectRoot))
        return *gone;
    // The message repeats the path as the caller gave it, not the resolved one.
    if (pathKind(resolved) == PathKind::missing)
        return errorResult(QStringLiteral("Path not found: ") + path);

    Listing listing;
    const OpenFolder folder = OpenFolder::open(QFile::encodeName(resolved));
    if (recursive) {
        walk(folder, QByteArray(), 0, maxDepth, cancel, listing);
    } else {
        // The flat listing leaves out no noise names, so node_modules shows here though a walk
        // skips it, and it does not look at the cancellation token.
        for (const DirectoryEntry& entry : folder.entries()) {
            if (!listing.add(entry.displayName() + (entry.looksLikeFolder() ? QStringLiteral("/") : QString())))
                break;
        }
    }
    return successResult(listing.text());
}

} // namespace qm::ListDirectoryTool
