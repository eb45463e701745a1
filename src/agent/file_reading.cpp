/*
 * Reads a file for the agent loop under a size cap, together with its hash, and shortens text for
 * the model. readLoopFile() opens first and inspects the open descriptor, reads to the end, hashes
 * the raw bytes and only then decodes them; failures come back as a status. contentForModel()
 * works on decoded text and cuts between visible characters.
 */
#include "agent/file_reading.h"

#include "model/utf8.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QTextBoundaryFinder>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// Closes a descriptor on every path.
class FileDescriptor final {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor twice.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

constexpr qsizetype kModelContentLimit = 8000;

} // namespace

FileReadResult readLoopFile(const QString& absolutePath, std::int64_t maxBytes)
{
    const QByteArray path = QFile::encodeName(absolutePath);
    // Non-blocking open: opening a FIFO for reading never waits for a writer.
    FileDescriptor fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // ENOTDIR means a parent in the path is not a folder, so the file cannot exist; other errors,
    // such as denied access, count as unreadable.
    if (fd.get() < 0)
        return {errno == ENOENT || errno == ENOTDIR ? FileReadStatus::missing : FileReadStatus::unreadable, {}, {}};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return {FileReadStatus::unreadable, {}, {}};
    if (!S_ISREG(info.st_mode))
        return {FileReadStatus::notRegular, {}, {}};
    if (info.st_size > maxBytes)
        return {FileReadStatus::tooLarge, {}, {}};
    QByteArray bytes;
    // The spare byte lets the last read report the end of the file without growing the buffer: a
    // 100-byte file fills 100 of 101.
    bytes.resize(static_cast<qsizetype>(info.st_size) + 1);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > maxBytes) // grew while being read
                return {FileReadStatus::tooLarge, {}, {}};
            // Growth stops one byte past the limit, enough to prove the file too large: with a
            // limit of 8, a buffer of 9 that fills up ends the read.
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, maxBytes + 1));
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return {FileReadStatus::unreadable, {}, {}};
        }
        if (got == 0)
            break;
        filled += got;
    }
    if (filled > maxBytes)
        return {FileReadStatus::tooLarge, {}, {}};
    bytes.truncate(filled);
    QByteArray sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    auto text = decodeUtf8Strict(bytes);
    if (!text) // shown with U+FFFD for the bad bytes, so a preview never passes it off as empty
        return {FileReadStatus::notUtf8, QString::fromUtf8(bytes), std::move(sha256)};
    return {FileReadStatus::ok, std::move(*text), std::move(sha256)};
}

QString contentForModel(const QString& text)
{
    if (text.size() <= kModelContentLimit) // never more clusters than code units
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype clusters = 0;
    qsizetype position = 0;
    while (clusters < kModelContentLimit) {
        // A negative position means the text ran out before the limit was reached.
        position = finder.toNextBoundary();
        if (position < 0)
            return text;
        ++clusters;
    }
    // A text of exactly 8000 clusters ends here and gets no truncation mark.
    if (position >= text.size())
        return text;
    return text.left(position) + QStringLiteral("\n…(truncated)");
}

} // namespace qm
