#include "tools/search_files_tool.h"

#include "platform/cancellation.h"
#include "tools/directory_entries.h"
#include "tools/file_access.h"
#include "tools/literal_matcher.h"
#include "tools/tool_framework.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <fnmatch.h>
#include <vector>

namespace qm::SearchFilesTool {

namespace {

const char kToolName[] = "search_files";
constexpr std::size_t kChunkSize = 1 << 20;

bool isHorizontalSpace(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontally(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

std::size_t countLineFeeds(const char* data, std::size_t size)
{
    return std::size_t(std::count(data, data + size, '\n'));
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
        , m_buffer(kChunkSize)
    {
    }

    const std::vector<Match>& matches() const { return m_matches; }

    void searchDirectory(const QByteArray& folder, const QByteArray& relativePrefix)
    {
        if (limitReached())
            return;
        for (const DirectoryEntry& entry : sortedVisibleEntries(folder)) {
            if (limitReached())
                return;
            if (m_cancel.isCancelled())
                throw CancelledError();
            if (noiseNames().contains(entry.displayName()))
                continue;
            const QByteArray path = folder + '/' + entry.name;
            if (entry.kind == DirectoryEntry::Kind::folder) {
                searchDirectory(path, relativePrefix + entry.name + '/');
                continue;
            }
            if (entry.kind == DirectoryEntry::Kind::folderLink)
                continue; // never followed, so a walk cannot loop
            if (m_pattern && ::fnmatch(m_pattern->constData(), entry.name.constData(), 0) != 0)
                continue;
            searchFile(path, relativePrefix + entry.name);
        }
    }

private:
    bool limitReached() const { return qint64(m_matches.size()) >= m_limit; }

    // Scans one file in chunks of whole lines. Its hits count only when the whole file turns out
    // to be valid UTF-8.
    void searchFile(const QByteArray& path, const QByteArray& relative)
    {
        RegularFile file = RegularFile::open(path);
        if (!file.isValid())
            return;
        m_fileHits.clear();
        m_wanted = m_limit - qint64(m_matches.size());
        m_lineBase = 1;
        std::size_t carried = 0;
        std::size_t skip = 0; // a byte-order mark is not part of the first line
        bool bomChecked = false;
        for (;;) {
            if (carried == m_buffer.size())
                m_buffer.resize(m_buffer.size() * 2); // one line longer than the buffer
            const qint64 n = file.read(m_buffer.data() + carried, m_buffer.size() - carried);
            if (n < 0)
                return;
            const char* data = m_buffer.data();
            const std::size_t size = carried + std::size_t(n);
            if (!bomChecked && (size >= 3 || n == 0)) {
                bomChecked = true;
                skip = startsWithUtf8Bom(data, size) ? 3 : 0;
            }
            const std::size_t start = skip;
            if (n == 0) {
                // The last piece: everything after the last line feed, possibly empty.
                if (!scanRegion(data, start, size, true))
                    return;
                break;
            }
            const char* lastLf = static_cast<const char*>(::memrchr(data + start, '\n', size - start));
            if (!lastLf) {
                carried = size;
                continue;
            }
            const std::size_t regionEnd = std::size_t(lastLf - data) + 1;
            if (!scanRegion(data, start, regionEnd, false))
                return;
            skip = 0;
            carried = size - regionEnd;
            std::memmove(m_buffer.data(), data + regionEnd, carried);
        }
        for (Match& match : m_fileHits) {
            match.file = QFile::decodeName(relative);
            m_matches.push_back(std::move(match));
        }
    }

    // Validates and searches data[start, end), which holds whole pieces. False when not UTF-8.
    bool scanRegion(const char* data, std::size_t start, std::size_t end, bool last)
    {
        if (!isValidUtf8(data + start, end - start))
            return false;
        std::size_t pos = start;
        std::size_t countedTo = start;
        while (qint64(m_fileHits.size()) < m_wanted && (last ? pos <= end : pos < end)) {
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
            m_fileHits.push_back(
                Match{QString(), m_lineBase, QString::fromUtf8(data + lineStart, qsizetype(lineEnd - lineStart))});
            if (!after)
                break;
            pos = lineEnd + 1;
        }
        m_lineBase += qint64(countLineFeeds(data + countedTo, end - countedTo));
        return true;
    }

    const LiteralMatcher& m_matcher;
    std::unique_ptr<LiteralMatcher::Scratch> m_scratch;
    const std::optional<QByteArray> m_pattern;
    const qint64 m_limit;
    const CancellationToken& m_cancel;
    std::vector<char> m_buffer;
    std::vector<Match> m_matches;
    // The file being scanned.
    std::vector<Match> m_fileHits;
    qint64 m_wanted = 0;
    qint64 m_lineBase = 1; // number of the line at the start of the next region
};

} // namespace

Input Input::decode(const QByteArray& arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, QLatin1String(kToolName));
    return Input{args.requiredString("query"), args.optionalString("path"), args.optionalString("filePattern"),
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
    const LiteralMatcher matcher(input.query, input.caseSensitive.value_or(false));
    std::optional<QByteArray> pattern;
    if (input.filePattern)
        pattern = QFile::encodeName(*input.filePattern);

    Search search(matcher, std::move(pattern), input.maxResults.value_or(50), cancel);
    // Lines never hold a line feed, so a query with one matches nothing.
    if (!input.query.contains(QLatin1Char('\n')))
        search.searchDirectory(QFile::encodeName(root), QByteArray());

    if (search.matches().empty())
        return successResult(QStringLiteral("No matches found."));
    QStringList lines;
    lines.reserve(qsizetype(search.matches().size()));
    for (const Match& match : search.matches())
        lines << match.file + QLatin1Char(':') + QString::number(match.line) + QStringLiteral(": ")
                     + trimmedHorizontally(match.text);
    return successResult(lines.join(QLatin1Char('\n')));
}

} // namespace qm::SearchFilesTool
