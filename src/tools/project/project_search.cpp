#include "tools/project/project_search.h"

#include "model/utf8.h"
#include "tools/project/dir_listing.h"

#include <QFile>
#include <QStringMatcher>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace qm::project {
namespace {

// The bytes of a regular file; none for anything else (a FIFO or device is opened without
// blocking and closed unread) or when it cannot be read.
std::optional<QByteArray> readRegularFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<QByteArray> bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        QByteArray data;
        data.reserve(qsizetype(info.st_size));
        char buffer[1 << 16];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            data.append(buffer, qsizetype(got));
        if (got == 0)
            bytes = std::move(data);
    }
    ::close(fd);
    return bytes;
}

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
        visitFolder(root);
        return std::move(m_hits);
    }

private:
    bool finished() const { return m_hits.size() > kSearchHitLimit || m_cancel.load(std::memory_order_relaxed); }

    void visitFolder(const QByteArray& folder)
    {
        const std::optional<std::vector<DirEntry>> entries = listSorted(folder);
        if (!entries)
            return;
        for (const DirEntry& entry : *entries) {
            if (finished())
                return;
            const QByteArray path = childPath(folder, entry.name);
            if (m_scope == SearchScope::filenames)
                matchName(path, QFile::decodeName(entry.name));
            else if (entry.kind == EntryKind::other)
                matchContents(path);
            if (entry.kind == EntryKind::directory && !finished())
                visitFolder(path);
        }
    }

    void matchName(const QByteArray& path, const QString& name)
    {
        if (m_matcher.indexIn(name) >= 0)
            m_hits.push_back({QUuid::createUuid(), QUrl::fromLocalFile(QFile::decodeName(path)), std::nullopt, name});
    }

    // One hit per line that holds the query; a line never holds a line feed.
    void matchContents(const QByteArray& path)
    {
        if (m_query.contains(u'\n'))
            return;
        const std::optional<QByteArray> bytes = readRegularFile(path);
        if (!bytes)
            return;
        const std::optional<QString> text = decodeUtf8Strict(*bytes);
        if (!text)
            return;
        const QStringView view(*text);
        QUrl url;
        int lineNumber = 1;
        qsizetype counted = 0; // line feeds before this offset are in lineNumber
        qsizetype from = 0;
        while (true) {
            const qsizetype found = m_matcher.indexIn(view, from);
            if (found < 0)
                return;
            const qsizetype lineStart = view.lastIndexOf(u'\n', found) + 1;
            qsizetype lineEnd = view.indexOf(u'\n', found);
            if (lineEnd < 0)
                lineEnd = view.size();
            lineNumber += int(view.mid(counted, lineStart - counted).count(u'\n'));
            counted = lineStart;
            if (url.isEmpty())
                url = QUrl::fromLocalFile(QFile::decodeName(path));
            m_hits.push_back({QUuid::createUuid(), url, lineNumber, trimmedLine(view.mid(lineStart, lineEnd - lineStart))});
            from = lineEnd + 1;
            if (from >= view.size())
                return;
        }
    }

    const QString m_query;
    const SearchScope m_scope;
    const std::atomic<bool>& m_cancel;
    const QStringMatcher m_matcher;
    std::vector<SearchResult> m_hits;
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
