/*
 * Replaces an exact snippet in an existing file, working in memory and touching the disk only at
 * the end. invoke() decodes the arguments, resolves the path and runs a chain of checks that each
 * return early, so the backup and the write are reached only after the edit itself has succeeded.
 * One read supplies the bytes for both the hash check and the edit.
 */
#include "tools/edit_file_tool.h"

#include "tools/file_access.h"
#include "tools/file_change.h"
#include "tools/tool_framework.h"

#include <QCryptographicHash>

namespace qm::EditFileTool {

namespace {

const char kToolName[] = "edit_file";

} // namespace

// The keys must match the property names in the schema of definition(). Input is filled by
// position, so the order here has to follow the order of its fields.
Input decodeInput(const QByteArray& arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, QLatin1String(kToolName));
    return Input{args.requiredSystemText("path"), args.requiredString("old_string"), args.requiredString("new_string"),
                 args.optionalBool("replace_all")};
}

const AnyToolDefinition& definition()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const AnyToolDefinition def{
        QLatin1String(kToolName),
        QStringLiteral("Make a targeted edit by replacing an exact snippet of text. Copy the text to change verbatim "
                       "into old_string (it must appear EXACTLY once unless replace_all is set) and the replacement "
                       "into new_string. Strongly preferred over write_file for changing an existing file \u2014 only "
                       "the changed snippet is sent, not the whole file."),
        RiskLevel::write,
        makeSchema({{"path", "string", "Absolute or project-relative path.", true},
                    {"old_string", "string",
                     "Exact existing text to replace, copied verbatim (with indentation). Include enough surrounding "
                     "context to be unique.",
                     true},
                    {"new_string", "string", "Replacement text.", true},
                    {"replace_all", "boolean",
                     "Replace every occurrence instead of requiring a unique match. Default false."}}),
        &invoke,
    };
    return def;
}

ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken&)
{
    const Input input = decodeInput(arguments);
    // Messages quote input.path as the caller gave it; file access uses the resolved path.
    const QString resolved = resolveToolPath(input.path, context.projectRoot);
    if (auto gone = refuseIfProjectFolderGone(resolved, context.projectRoot))
        return *gone;
    if (pathKind(resolved) == PathKind::missing)
        return errorResult(QStringLiteral("File not found: %1. Use write_file to create it.").arg(input.path));

    const QString cannotRead = QStringLiteral("Cannot read file: ") + input.path;
    RegularFile file = RegularFile::open(resolved);
    if (!file.isValid())
        return errorResult(cannotRead);
    // Checked before reading, so an oversized file is not loaded; a file of exactly the limit
    // passes.
    if (const qint64 size = file.size(); size > kMaxEditableFileBytes) {
        return errorResult(QStringLiteral("File too large to edit: %1 (%2 bytes; edit_file handles files up to %3 "
                                          "bytes). Nothing was written.")
                               .arg(input.path)
                               .arg(size)
                               .arg(kMaxEditableFileBytes));
    }
    // size() told the length at one moment and the file may grow before this read, so the limit is
    // passed here too.
    std::optional<QByteArray> bytes = file.readAll(kMaxEditableFileBytes);
    if (!bytes)
        return errorResult(cannotRead);
    // Hashes the bytes as read, so this has to stay ahead of the removal of the byte order mark,
    // which changes them in place.
    const ShownFile now{true, QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256), fileLocation(resolved)};
    if (auto refused = refuseIfChangedSinceShown(context, now, input.path))
        return *refused;
    // Remembered because the edit works on text without the mark, and the mark is put back before
    // writing.
    const bool hasBom = startsWithUtf8Bom(bytes->constData(), std::size_t(bytes->size()));
    if (hasBom)
        bytes->remove(0, 3);
    // Decoding invalid bytes would replace them, and writing the text back would then alter parts
    // of the file outside the snippet.
    if (!isValidUtf8(bytes->constData(), std::size_t(bytes->size())))
        return errorResult(cannotRead);
    const QString text = decodeUtf8Verbatim(*bytes); // a second mark stays text

    const EditOutcome outcome = applyEditKeepingLineEndings(input, text);
    if (!outcome.succeeded())
        return errorResult(outcome.failure);

    // Comes after the edit has succeeded, so a failed match causes no backup, and before the
    // write, while the old content is still in place.
    backUpBeforeChange(context, resolved);
    QByteArray out = outcome.newText->toUtf8();
    if (hasBom)
        out.prepend(kUtf8Bom, 3);
    writeFileAtomically(resolved, out, input.path);
    return successResult(QStringLiteral("Edited %1.").arg(input.path));
}

} // namespace qm::EditFileTool
