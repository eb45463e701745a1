#include "tools/search_files_tool.h"

#include "platform/cancellation.h"
#include "tools/directory_entries.h"
#include "tools/file_access.h"
#include "tools/horizontal_space.h"
#include "tools/literal_matcher.h"
#include "tools/shown_lines.h"
#include "tools/tool_framework.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <fnmatch.h>
#include <vector>

namespace qm::SearchFilesTool {

namespace {

const char kToolName[] = "search_files";
constexpr std::size_t kChunkSize = 1 << 20;

// One hit in the file being scanned: its line number and the start of its untrimmed text.
struct Hit {
    qint64 line = 0;
    QByteArray text; // valid UTF-8, at most kMaxShownLineBytes
    bool cut = false; // the line goes on past `text`
};

// How scanning a line longer than the buffer ended.
enum class LongLineEnd { lineEnded, fileEnded, notText };

// Trims spaces, tabs and other space separators (not line breaks) from both ends of UTF-8 text.
QByteArray trimmedLine(const QByteArray& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    if (begin == end || ((uchar(text[begin]) < 0x80) && (uchar(text[end - 1]) < 0x80)))
        return text.mid(begin, end - begin);
    // A non-ASCII character at an end may be a space separator.
    return trimmedHorizontally(QString::fromUtf8(text.constData() + begin, end - begin)).toUtf8();
}

std::size_t countLineFeeds(const char* data, std::size_t size)
{
    // Eight bytes at a time: mark each byte equal to LF with its high bit, then count the marks.
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kLineFeeds = 0x0A0A0A0A0A0A0A0AULL;
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        const std::uint64_t x = word ^ kLineFeeds; // zero bytes where LF was
        const std::uint64_t marks = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += std::size_t(__builtin_popcountll(marks));
    }
    for (; i < size; ++i)
        count += data[i] == '\n';
    return count;
}

// One search: the walk over folders and the chunked scan of each file.
class Search final {
public:
    Search(const LiteralMatcher& matcher, std::optional<QByteArray> pattern, qint64 limit,
           const CancellationToken& cancel)
        : m_matcher(matcher)
        , m_scratch(matcher.makeScratch())
        , m_pattern(std::move(pattern))
        , m_limit(limit)
        , m_cancel(cancel)
        , m_overlap(4 * std::size_t(matcher.characterCount()) + 4)
        , m_buffer(std::max(kChunkSize, 4 * m_overlap))
    {
    }

    // The hits as "file:line: text" lines joined by line feeds (UTF-8).
    const QByteArray& output() const { return m_output; }
    qint64 count() const { return m_count; }
    // Whether the hits stopped at the result's size limit rather than at maxResults.
    bool stoppedAtSizeLimit() const { return m_outputFull; }

    // Whether a folder was left out for being more than kMaxFolderDepth levels deep.
    bool depthLimited() const { return m_depthLimited; }

    // Appends the hits of one folder `depth` levels below the search's root, in sorted order,
    // until the limit is reached.
    void searchDirectory(const OpenFolder& folder, const QByteArray& relativePrefix, int depth = 0)
    {
        if (limitReached())
            return;
        for (const DirectoryEntry& entry : folder.entries()) {
            if (limitReached())
                return;
            throwIfCancelled();
            if (noiseNames().contains(entry.displayName()))
                continue;
            if (entry.kind == DirectoryEntry::Kind::folder) {
                if (depth + 1 >= kMaxFolderDepth)
                    m_depthLimited = true;
                else
                    searchDirectory(folder.openChild(entry.name), relativePrefix + entry.name + '/', depth + 1);
                continue;
            }
            if (entry.kind == DirectoryEntry::Kind::folderLink)
                continue; // never followed, so a walk cannot loop
            if (m_pattern && ::fnmatch(m_pattern->constData(), entry.name.constData(), 0) != 0)
                continue;
            searchFile(folder.openFile(entry.name), escapedName(relativePrefix + entry.name));
        }
    }

private:
    void throwIfCancelled() const
    {
        if (m_cancel.isCancelled())
            throw CancelledError();
    }
    bool limitReached() const { return m_count >= m_limit || m_outputFull; }
    bool wantMoreHits() const { return qint64(m_fileHits.size()) < m_wanted && !m_fileHitsFull; }

    // Keeps a hit of the file being scanned, unless the result would grow past its size limit.
    void addHit(qint64 line, const char* text, std::size_t size, bool continues)
    {
        const std::size_t kept = std::min(size, kMaxShownLineBytes);
        m_fileHitBytes += qsizetype(kept) + m_hitOverhead;
        if (m_output.size() + m_fileHitBytes > kMaxResultBytes) {
            m_fileHitsFull = true;
            return;
        }
        m_fileHits.push_back(Hit{line, QByteArray(text, qsizetype(kept)), continues || size > kept});
    }

    void appendLine(const QByteArray& file, const Hit& hit)
    {
        if (!m_output.isEmpty())
            m_output += '\n';
        m_output += file;
        m_output += ':';
        m_output += QByteArray::number(hit.line);
        m_output += ": ";
        const QByteArray text = trimmedLine(hit.text);
        m_output += shownLine(text.constData(), std::size_t(text.size()), hit.cut);
    }

    // Scans one file in chunks of whole lines. Its hits count only when the whole file turns out
    // to be valid UTF-8.
    void searchFile(RegularFile file, const QByteArray& relative)
    {
        if (!file.isValid())
            return;
        m_fileHits.clear();
        m_fileHitBytes = 0;
        m_fileHitsFull = false;
        m_hitOverhead = relative.size() + 64; // the name, the line number and a note
        m_wanted = m_limit - m_count;
        m_lineBase = 1;
        std::size_t carried = 0;
        std::size_t skip = 0; // a byte-order mark is not part of the first line
        bool bomChecked = false;
        for (;;) {
            throwIfCancelled(); // a huge file takes a while
            // Fill the buffer, or read to the end: most files fit in one go.
            std::size_t size = carried;
            bool atEnd = false;
            while (size < m_buffer.size()) {
                const qint64 n = file.read(m_buffer.data() + size, m_buffer.size() - size);
                if (n < 0)
                    return;
                if (n == 0) {
                    atEnd = true;
                    break;
                }
                size += std::size_t(n);
            }
            const char* data = m_buffer.data();
            if (!bomChecked && (size >= 3 || atEnd)) {
                bomChecked = true;
                skip = startsWithUtf8Bom(data, size) ? 3 : 0;
            }
            const std::size_t start = skip;
            skip = 0;
            if (atEnd) {
                // The last pieces, the final one ending the file (possibly empty).
                if (!scanRegion(data, start, size, true))
                    return;
                break;
            }
            const char* lastLf = static_cast<const char*>(::memrchr(data + start, '\n', size - start));
            if (!lastLf) {
                // One line longer than the buffer: read on through it in windows.
                const LongLineEnd end = scanLongLine(file, start, size, carried);
                if (end == LongLineEnd::notText)
                    return;
                if (end == LongLineEnd::fileEnded)
                    break;
                continue;
            }
            const std::size_t regionEnd = std::size_t(lastLf - data) + 1;
            if (!scanRegion(data, start, regionEnd, false))
                return;
            carried = size - regionEnd;
            std::memmove(m_buffer.data(), data + regionEnd, carried);
        }
        for (const Hit& hit : m_fileHits)
            appendLine(relative, hit);
        m_count += qint64(m_fileHits.size());
        m_outputFull = m_fileHitsFull;
    }

    // The buffer, data[0, size), holds the start of line m_lineBase from `start` on, with no line
    // feed. Searches the line window by window, keeping an overlap between windows so a match
    // across them is found, and shows it cut if it has a hit. At its end the bytes after the
    // line feed are moved to the buffer's start and their count left in `carried`.
    LongLineEnd scanLongLine(RegularFile& file, std::size_t start, std::size_t size, std::size_t& carried)
    {
        char* data = m_buffer.data();
        Utf8Validator validator;
        if (!validator.feed(data + start, size - start))
            return LongLineEnd::notText;
        const QByteArray head(data + start, qsizetype(std::min(size - start, kMaxShownLineBytes)));
        bool searched = !wantMoreHits();
        std::size_t from = start;
        for (;;) {
            if (!searched && m_matcher.find(*m_scratch, data, utf8PrefixBoundary(data, size), from) >= 0) {
                addHit(m_lineBase, head.constData(), std::size_t(head.size()), true);
                searched = true;
            }
            std::size_t keepFrom = searched || size < m_overlap ? size : size - m_overlap;
            while (keepFrom < size && (static_cast<unsigned char>(data[keepFrom]) & 0xC0) == 0x80)
                ++keepFrom; // begin on a character
            throwIfCancelled();
            std::memmove(data, data + keepFrom, size - keepFrom);
            size -= keepFrom;
            from = 0;
            const std::size_t fresh = size;
            bool atEnd = false;
            while (size < m_buffer.size()) {
                const qint64 n = file.read(data + size, m_buffer.size() - size);
                if (n < 0)
                    return LongLineEnd::notText;
                if (n == 0) {
                    atEnd = true;
                    break;
                }
                size += std::size_t(n);
            }
            const char* lf = static_cast<const char*>(std::memchr(data + fresh, '\n', size - fresh));
            const std::size_t lineEnd = lf ? std::size_t(lf - data) : size;
            if (!validator.feed(data + fresh, lineEnd - fresh))
                return LongLineEnd::notText;
            if (!lf && !atEnd)
                continue;
            if (!validator.finish())
                return LongLineEnd::notText;
            if (!searched && m_matcher.find(*m_scratch, data, lineEnd, 0) >= 0)
                addHit(m_lineBase, head.constData(), std::size_t(head.size()), true);
            if (!lf)
                return LongLineEnd::fileEnded;
            ++m_lineBase;
            carried = size - lineEnd - 1;
            std::memmove(data, data + lineEnd + 1, carried);
            return LongLineEnd::lineEnded;
        }
    }

    // Validates and searches data[start, end), which holds whole pieces. False when not UTF-8.
    bool scanRegion(const char* data, std::size_t start, std::size_t end, bool last)
    {
        if (!isValidUtf8(data + start, end - start))
            return false;
        std::size_t pos = start;
        std::size_t countedTo = start;
        while (wantMoreHits() && (last ? pos <= end : pos < end)) {
            const std::ptrdiff_t found = m_matcher.find(*m_scratch, data, end, pos);
            if (found < 0)
                break;
            const auto at = std::size_t(found);
            const char* before = static_cast<const char*>(::memrchr(data + pos, '\n', at - pos));
            const std::size_t lineStart = before ? std::size_t(before - data) + 1 : pos;
            const char* after = static_cast<const char*>(std::memchr(data + at, '\n', end - at));
            const std::size_t lineEnd = after ? std::size_t(after - data) : end;
            m_lineBase += qint64(countLineFeeds(data + countedTo, lineStart - countedTo));
            countedTo = lineStart;
            addHit(m_lineBase, data + lineStart, lineEnd - lineStart, false);
            if (!after)
                break;
            pos = lineEnd + 1;
        }
        if (!last) // the next region's line numbers start after this one
            m_lineBase += qint64(countLineFeeds(data + countedTo, end - countedTo));
        return true;
    }

    const LiteralMatcher& m_matcher;
    std::unique_ptr<LiteralMatcher::Scratch> m_scratch;
    const std::optional<QByteArray> m_pattern;
    const qint64 m_limit;
    const CancellationToken& m_cancel;
    const std::size_t m_overlap; // bytes a match can span (4 per character of the query)
    std::vector<char> m_buffer;
    QByteArray m_output;
    qint64 m_count = 0;
    bool m_outputFull = false;
    bool m_depthLimited = false;
    // The file being scanned.
    std::vector<Hit> m_fileHits;
    qsizetype m_fileHitBytes = 0; // what its hits will add to the output, at most
    qsizetype m_hitOverhead = 0;
    bool m_fileHitsFull = false;
    qint64 m_wanted = 0;
    qint64 m_lineBase = 1; // number of the line at the start of the next region
};

} // namespace

Input Input::decode(const QByteArray& arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, QLatin1String(kToolName));
    return Input{args.requiredString("query"), args.optionalSystemText("path"), args.optionalSystemText("filePattern"),
                 args.optionalBool("caseSensitive"), args.optionalInteger("maxResults")};
}

const QSet<QString>& noiseNames()
{
    static const QSet<QString> names = {".git",        "node_modules", ".build", "DerivedData",
                                        ".swiftpm",    "__pycache__",  ".venv",  "venv"};
    return names;
}

const AnyToolDefinition& definition()
{
    static const AnyToolDefinition def{
        QLatin1String(kToolName),
        QStringLiteral("Search file contents for a string or regex pattern. Returns matching file paths, line "
                       "numbers, and surrounding text."),
        RiskLevel::read,
        makeSchema({{"query", "string", "Search string or regex.", true},
                    {"path", "string", "Directory to search. Defaults to project root."},
                    {"filePattern", "string", "Glob pattern e.g. *.swift"},
                    {"caseSensitive", "boolean"},
                    {"maxResults", "integer", "Cap results. Default 50."}}),
        &invoke,
    };
    return def;
}

ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel)
{
    const Input input = Input::decode(arguments);
    const QString root = input.path ? resolveToolPath(*input.path, context.projectRoot) : context.projectRoot;
    if (auto gone = refuseIfProjectFolderGone(root, context.projectRoot))
        return *gone;
    const LiteralMatcher matcher(input.query, input.caseSensitive.value_or(false));
    std::optional<QByteArray> pattern;
    if (input.filePattern)
        pattern = QFile::encodeName(*input.filePattern);

    Search search(matcher, std::move(pattern), input.maxResults.value_or(50), cancel);
    // Lines never hold a line feed, so a query with one matches nothing.
    if (!input.query.contains(QLatin1Char('\n')))
        search.searchDirectory(OpenFolder::open(QFile::encodeName(root)), QByteArray());
    QString text = search.count() == 0 ? QStringLiteral("No matches found.") : QString::fromUtf8(search.output());
    if (search.stoppedAtSizeLimit())
        text += QStringLiteral("\n\n[Results stopped at 1 MB. Narrow the search to see more.]");
    else if (search.depthLimited() && search.count() < input.maxResults.value_or(50))
        text += QStringLiteral("\n\n[Folders more than %1 levels deep were not searched. Search a deeper folder to "
                               "see them.]")
                    .arg(kMaxFolderDepth);
    return successResult(text);
}

} // namespace qm::SearchFilesTool
