/*
 * Answers a read_file call by streaming the file once in 1 MiB chunks. invoke decodes the
 * arguments, resolves the path and turns away what is not a regular file, then passes each chunk
 * through a UTF-8 validator before a PieceCollector splits it at line feeds. The collector holds
 * the state between chunks and has to be finished before its counts and text are used. Reading
 * goes on past the requested range, since the answer depends on the total piece count and on the
 * whole file being valid UTF-8.
 */
#include "tools/read_file_tool.h"

#include "platform/cancellation.h"
#include "tools/file_access.h"
#include "tools/shown_lines.h"
#include "tools/tool_framework.h"

#include <QStringList>

#include <cstring>
#include <limits>
#include <vector>

namespace qm::ReadFileTool {

namespace {

const char kToolName[] = "read_file";
constexpr qint64 kLineCap = 500;

// Streams a file's pieces (split at LF), keeping the shown text of pieces [first, last] only:
// long pieces are cut, and pieces past the result's size limit are no longer kept.
class PieceCollector {
public:
    PieceCollector(qint64 first, qint64 last)
        : m_first(first)
        , m_last(last)
    {
    }

    // A chunk may end inside a piece, so the piece stays open until a later call brings its line
    // feed or finish() ends it. Feeding "ab" and then "c\nd" yields the pieces "abc" and "d".
    void take(const char* data, qint64 size)
    {
        const char* end = data + size;
        while (data < end) {
            // Searching bytes is enough: in UTF-8 the value of a line feed never occurs inside a
            // multi-byte character.
            const char* lf = static_cast<const char*>(std::memchr(data, '\n', std::size_t(end - data)));
            const char* pieceEnd = lf ? lf : end;
            if (keeping())
                addToPiece(data, pieceEnd - data);
            if (!lf)
                break;
            // Close the piece before moving the index, because keeping() and m_keptThrough refer
            // to the piece just read.
            endPiece();
            ++m_pieceIndex;
            data = lf + 1;
        }
    }
    // Ends the last piece (the one after the last line feed).
    void finish() { endPiece(); }

    qint64 first() const { return m_first; }
    qint64 last() const { return m_last; }
    // Counts the piece after the last line feed too: an empty file has 1 piece and "a\nb\n" has 3.
    qint64 pieceCount() const { return m_pieceIndex + 1; }
    // The kept pieces as shown, joined by line feeds (valid UTF-8).
    const QByteArray& kept() const { return m_kept; }
    // Index of the last kept piece, or -1.
    qint64 keptThrough() const { return m_keptThrough; }
    bool stoppedAtSizeLimit() const { return m_full; }

private:
    bool keeping() const { return !m_full && m_pieceIndex >= m_first && m_pieceIndex <= m_last; }

    // Counts the piece's full length but stores at most kMaxShownLineBytes of it; endPiece()
    // compares the two to learn whether the piece was cut.
    void addToPiece(const char* data, qint64 size)
    {
        m_pieceBytes += size;
        const qint64 room = qint64(kMaxShownLineBytes) - m_piece.size();
        if (room > 0)
            m_piece.append(data, std::min(size, room));
    }

    void endPiece()
    {
        if (!keeping())
            return;
        // Tests the index and not the size of m_kept, so that an empty first piece still gets its
        // separator.
        if (m_keptThrough >= 0)
            m_kept += '\n';
        m_kept += shownLine(m_piece.constData(), std::size_t(m_piece.size()), m_pieceBytes > m_piece.size());
        m_keptThrough = m_pieceIndex;
        m_piece.clear();
        m_pieceBytes = 0;
        // Set after the append, so the piece that reaches the limit stays in and the kept text can
        // go somewhat past kMaxResultBytes.
        m_full = m_kept.size() >= kMaxResultBytes;
    }

    const qint64 m_first;
    const qint64 m_last;
    qint64 m_pieceIndex = 0; // index of the piece being read
    QByteArray m_piece;      // the start of the piece being read, when kept
    qint64 m_pieceBytes = 0; // its length so far
    QByteArray m_kept;
    qint64 m_keptThrough = -1;
    bool m_full = false;
};

// One message for special files, failed opens, read errors and bytes that are not UTF-8.
ToolResult cannotRead(const QString& path)
{
    return errorResult(QStringLiteral("Cannot read file (binary or permission denied): ") + path);
}

} // namespace

Input Input::decode(const QByteArray& arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, QLatin1String(kToolName));
    // The values fill Input by position, so their order must follow the order of its fields.
    return Input{args.requiredSystemText("path"), args.optionalInteger("startLine"), args.optionalInteger("endLine")};
}

const AnyToolDefinition& definition()
{
    static const AnyToolDefinition def{
        QLatin1String(kToolName),
        QStringLiteral("Read the contents of a file. Optionally restrict to a line range (1-based). Returns the text."),
        RiskLevel::read,
        makeSchema({{"path", "string", "Absolute or project-relative path.", true},
                    {"startLine", "integer", "First line to read (1-based)."},
                    {"endLine", "integer", "Last line to read (1-based, inclusive)."}}),
        &invoke,
    };
    return def;
}

ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel)
{
    const Input input = Input::decode(arguments);
    const QString resolved = resolveToolPath(input.path, context.projectRoot);
    if (auto gone = refuseIfProjectFolderGone(resolved, context.projectRoot))
        return *gone;
    switch (pathKind(resolved)) {
    case PathKind::missing:
        return errorResult(QStringLiteral("File not found: ") + input.path);
    case PathKind::folder:
        return errorResult(QStringLiteral("\"%1\" is a directory, not a file. Use list_directory with {\"path\": "
                                          "\"%1\"} to see its contents, then read_file a specific file inside it.")
                               .arg(input.path));
    case PathKind::other:
        return cannotRead(input.path);
    case PathKind::file:
        break;
    }

    RegularFile file = RegularFile::open(resolved);
    if (!file.isValid())
        return cannotRead(input.path);

    const bool ranged = input.startLine && input.endLine;
    // Unranged, one piece past the cap tells whether to truncate.
    PieceCollector collector = ranged
                                   ? PieceCollector(*input.startLine <= 1 ? 0 : *input.startLine - 1,
                                                    *input.endLine <= 0 ? -1 : *input.endLine - 1)
                                   : PieceCollector(0, kLineCap);

    Utf8Validator validator;
    std::vector<char> buffer(1 << 20);
    bool atStart = true;
    for (;;) {
        if (cancel.isCancelled())
            throw CancelledError();
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return cannotRead(input.path);
        if (n == 0)
            break;
        const char* data = buffer.data();
        qint64 size = n;
        if (!validator.feed(data, std::size_t(size)))
            return cannotRead(input.path);
        if (atStart && startsWithUtf8Bom(data, std::size_t(size))) {
            data += 3; // the mark is not part of the text
            size -= 3;
        }
        atStart = false;
        collector.take(data, size);
    }
    // Catches a file that ends inside a multi-byte character, which the check of a chunk cannot
    // tell from a character continued in the next one.
    if (!validator.finish())
        return cannotRead(input.path);
    collector.finish();

    const qint64 pieceCount = collector.pieceCount();
    if (!ranged) {
        if (pieceCount <= kLineCap)
            return successResult(decodeUtf8Verbatim(collector.kept()));
        // kept holds pieces 0..500; drop the 501st.
        const qsizetype cut = collector.kept().lastIndexOf('\n');
        return successResult(decodeUtf8Verbatim(collector.kept().left(cut))
                             + QStringLiteral("\n\n[File truncated at 500 lines. Use startLine/endLine to read further.]"));
    }

    const qint64 first = collector.first();
    const qint64 last = std::min(collector.last(), pieceCount - 1);
    if (last < first) {
        return errorResult(QStringLiteral("Line range %1\u2013%2 out of bounds (%3 lines).")
                               .arg(*input.startLine)
                               .arg(*input.endLine)
                               .arg(pieceCount));
    }
    const QStringList pieces = decodeUtf8Verbatim(collector.kept()).split(QLatin1Char('\n'));
    QStringList lines;
    lines.reserve(pieces.size());
    for (qsizetype i = 0; i < pieces.size() && first + i <= last; ++i)
        lines << QString::number(first + i + 1) + QStringLiteral(": ") + pieces[i];
    QString text = lines.join(QLatin1Char('\n'));
    // The limit can be reached on the last requested line itself; nothing is missing then, so the
    // note needs both conditions.
    if (collector.stoppedAtSizeLimit() && collector.keptThrough() < last) {
        text += QStringLiteral("\n\n[Output cut after line %1 to stay under 1 MB. Use startLine/endLine to read further.]")
                    .arg(collector.keptThrough() + 1);
    }
    return successResult(text);
}

} // namespace qm::ReadFileTool
