/*
 * Decides which files have a rendered face and reads the start of a file as strict UTF-8 text.
 * readFileText() collects bytes in chunks, trims a character split by the limit, and validates
 * before it decodes, so a failed open, read or check returns a result with `readable` still false.
 */
#include "ui/workspace/file_text.h"

#include "tools/file_access.h"

#include <QByteArray>
#include <QFileInfo>

namespace qm {
namespace {

// How many bytes at the end of `bytes` start a UTF-8 sequence that the cut left unfinished.
qsizetype unfinishedTail(const QByteArray& bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 4 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for the lead
        // For bytes ending in E2 82, 82 is a continuation and E2 announces three bytes of which
        // only two are there, so 2 is returned. An invalid lead counts as 1 and stays, for the
        // UTF-8 check to reject.
        const int needed = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return needed > back ? back : 0;
    }
    return 0;
}

} // namespace

bool isPreviewable(const QUrl& url)
{
    const QString name = url.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QString extension = name.mid(dot + 1).toLower();
    return extension == QLatin1String("html") || extension == QLatin1String("htm") || extension == QLatin1String("svg");
}

FileText readFileText(const QString& path, qint64 limit)
{
    FileText result;
    RegularFile file = RegularFile::open(path);
    if (!file.isValid())
        return result;
    QByteArray bytes;
    constexpr qint64 kChunk = qint64(1) << 20;
    for (;;) {
        // With the 4 MiB limit and full reads this gives four chunks of 1 MiB, then a single byte,
        // then 0, which ends the loop.
        const qint64 wanted = std::min(kChunk, limit + 1 - bytes.size());
        if (wanted <= 0)
            break;
        const qsizetype used = bytes.size();
        bytes.resize(used + wanted);
        const qint64 n = file.read(bytes.data() + used, std::size_t(wanted));
        if (n < 0)
            return result;
        // A read may return less than asked for; cutting back to what arrived lets the next one
        // continue directly behind it.
        bytes.resize(used + n);
        if (n == 0)
            break;
    }
    // One byte past the limit tells whether anything was left out.
    if (bytes.size() > limit) {
        result.cut = true;
        bytes.truncate(limit);
        bytes.chop(unfinishedTail(bytes));
    }
    result.fileSize = result.cut ? QFileInfo(path).size() : bytes.size();
    if (!isValidUtf8(bytes.constData(), std::size_t(bytes.size())))
        return result;
    result.readable = true;
    result.text = QString::fromUtf8(bytes);
    return result;
}

} // namespace qm
