#include "tools/project/project_search.h"

#include "model/utf8.h"
#include "tools/directory_entries.h"
#include "tools/project/dir_listing.h"

#include <QFile>
#include <QStringMatcher>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <iterator>
#include <optional>

namespace qm::project {
namespace {

// Files are read in chunks, so memory stays bounded however large a file is.
constexpr qsizetype kChunkBytes = qsizetype(1) << 20;
// A line longer than this is not text anyone reads in a list; its file is passed over.
constexpr qsizetype kLongestLine = qsizetype(64) << 20;
// A file's hits are kept up to this many, so one huge file cannot exhaust memory.
constexpr std::size_t kMostHitsPerFile = 10000;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool isHorizontalSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QString trimmedLine(QStringView line)
{
    const auto first = std::find_if_not(line.begin(), line.end(), isHorizontalSpace);
    const auto last = std::find_if_not(line.rbegin(), std::make_reverse_iterator(first), isHorizontalSpace).base();
    return QStringView(first, last).toString();
}

class Walk {
public:
    Walk(const QString& query, SearchScope scope, const std::atomic<bool>& cancel)
        : m_query(query)
        , m_scope(scope)
        , m_cancel(cancel)
        , m_matcher(query, Qt::CaseInsensitive)
    {
    }

    std::vector<SearchResult> run(const QByteArray& root)
    {
        visitFolder(root, 0);
        return std::move(m_hits);
    }

private:
    bool finished() const { return m_hits.size() > kSearchHitLimit || m_cancel.load(std::memory_order_relaxed); }

    // The folder's entries and, to kMaxFolderDepth levels, those of its subfolders.
    void visitFolder(const QByteArray& folder, int depth)
    {
        if (depth >= kMaxFolderDepth)
            return;
        const std::optional<std::vector<DirEntry>> entries = listSorted(folder);
        if (!entries)
            return;
        for (const DirEntry& entry : *entries) {
            if (finished())
                return;
            const QByteArray path = childPath(folder, entry.name);
            if (m_scope == SearchScope::filenames)
                matchName(path, QFile::decodeName(entry.name));
            else if (entry.kind == EntryKind::file)
                matchContents(path);
            if (entry.kind == EntryKind::directory && !finished())
                visitFolder(path, depth + 1);
        }
    }

    void matchName(const QByteArray& path, const QString& name)
    {
        if (m_matcher.indexIn(name) >= 0)
            m_hits.push_back({QUuid::createUuid(), QUrl::fromLocalFile(QFile::decodeName(path)), std::nullopt, name});
    }

    // One hit per line that holds the query, for regular files that are valid UTF-8 throughout.
    // Opened without blocking and checked again, in case the entry was replaced by a FIFO or a
    // device since it was listed.
    void matchContents(const QByteArray& path)
    {
        if (m_query.contains(u'\n')) // a line never holds a line feed
            return;
        const FileDescriptor file(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return;
        FileScan scan{QUrl::fromLocalFile(QFile::decodeName(path)), 1, {}};
        QByteArray pending; // bytes after the last line feed read so far
        QByteArray& chunk = m_chunk;
        while (true) {
            if (m_cancel.load(std::memory_order_relaxed))
                return;
            const ssize_t got = ::read(file.get(), chunk.data(), std::size_t(chunk.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return;
            if (got == 0)
                break;
            // A line feed byte never occurs inside a multi-byte UTF-8 sequence. Only the new
            // bytes are searched, so a long line is not scanned again with every chunk.
            const qsizetype feedInChunk = QByteArrayView(chunk.constData(), qsizetype(got)).lastIndexOf('\n');
            const qsizetype lastFeed = feedInChunk < 0 ? -1 : pending.size() + feedInChunk;
            pending.append(chunk.constData(), qsizetype(got));
            if (lastFeed < 0) {
                if (pending.size() > kLongestLine)
                    return;
                continue;
            }
            if (!scanLines(pending.first(lastFeed + 1), scan))
                return;
            pending.remove(0, lastFeed + 1);
        }
        if (!pending.isEmpty() && !scanLines(pending, scan))
            return;
        std::move(scan.hits.begin(), scan.hits.end(), std::back_inserter(m_hits));
    }

    struct FileScan {
        QUrl url;
        int nextLine = 1; // the number of the first line of the next block
        std::vector<SearchResult> hits;
    };

    // Adds the hits of a block of whole lines; false when the block is not valid UTF-8.
    bool scanLines(const QByteArray& bytes, FileScan& scan) const
    {
        const std::optional<QString> text = decodeUtf8Strict(bytes);
        if (!text)
            return false;
        const QStringView view(*text);
        qsizetype counted = 0; // line feeds before this offset are counted in scan.nextLine
        qsizetype from = 0;
        while (from < view.size() && scan.hits.size() < kMostHitsPerFile) {
            const qsizetype found = m_matcher.indexIn(view, from);
            if (found < 0)
                break;
            const qsizetype lineStart = view.lastIndexOf(u'\n', found) + 1;
            qsizetype lineEnd = view.indexOf(u'\n', found);
            if (lineEnd < 0)
                lineEnd = view.size();
            scan.nextLine += int(view.sliced(counted, lineStart - counted).count(u'\n'));
            counted = lineStart;
            scan.hits.push_back(
                {QUuid::createUuid(), scan.url, scan.nextLine, trimmedLine(view.sliced(lineStart, lineEnd - lineStart))});
            from = lineEnd + 1;
        }
        scan.nextLine += int(view.sliced(counted).count(u'\n'));
        return true;
    }

    const QString m_query;
    const SearchScope m_scope;
    const std::atomic<bool>& m_cancel;
    const QStringMatcher m_matcher;
    std::vector<SearchResult> m_hits;
    QByteArray m_chunk = QByteArray(kChunkBytes, Qt::Uninitialized); // read buffer, reused for every file
};

} // namespace

std::vector<SearchResult> searchFolder(const QString& rootPath, const QString& query, SearchScope scope,
                                       const std::atomic<bool>& cancel)
{
    if (query.isEmpty() || rootPath.isEmpty())
        return {};
    return Walk(query, scope, cancel).run(QFile::encodeName(rootPath));
}

} // namespace qm::project
