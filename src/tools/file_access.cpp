#include "tools/file_access.h"

#include "model/tool_types.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

PathKind pathKind(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return PathKind::missing;
    if (S_ISDIR(st.st_mode))
        return PathKind::folder;
    if (S_ISREG(st.st_mode))
        return PathKind::file;
    return PathKind::other;
}

RegularFile::~RegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

RegularFile RegularFile::open(const QByteArray& nativePath)
{
    return openAt(AT_FDCWD, nativePath);
}

RegularFile RegularFile::openAt(int folderFd, const QByteArray& name)
{
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    const int fd = ::openat(folderFd, name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    RegularFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return file; // O_NONBLOCK does not change reads of regular files
}

RegularFile RegularFile::open(const QString& path)
{
    return open(QFile::encodeName(path));
}

qint64 RegularFile::read(char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

qint64 RegularFile::size() const
{
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : -1;
}

std::optional<QByteArray> RegularFile::readAll(qint64 maxBytes)
{
    QByteArray bytes;
    constexpr qsizetype kChunk = 1 << 20;
    for (;;) {
        const qsizetype used = bytes.size();
        if (used > maxBytes)
            return std::nullopt;
        bytes.resize(used + kChunk);
        const qint64 n = read(bytes.data() + used, kChunk);
        if (n < 0)
            return std::nullopt;
        bytes.resize(used + n);
        if (n == 0)
            break;
    }
    bytes.squeeze();
    return bytes;
}

namespace {

// Length of the valid sequence at p (at most `available` bytes), 0 when invalid, or -1 when the
// bytes are a valid but unfinished prefix.
int sequenceLength(const unsigned char* p, std::size_t available)
{
    const unsigned char c = p[0];
    int length;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (std::size_t(i) >= available)
            return -1;
        const unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
            return 0;
    }
    return length;
}

// Validates data; returns the number of trailing bytes that form an unfinished sequence, or -1.
long long validatePrefix(const unsigned char* data, std::size_t size)
{
    std::size_t i = 0;
    while (i < size) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const int length = sequenceLength(data + i, size - i);
        if (length == 0)
            return -1;
        if (length < 0)
            return (long long)(size - i);
        i += std::size_t(length);
    }
    return 0;
}

} // namespace

bool Utf8Validator::feed(const char* data, std::size_t size)
{
    if (!m_valid)
        return false;
    auto bytes = reinterpret_cast<const unsigned char*>(data);
    // Finish a sequence split by the previous chunk.
    while (m_pendingSize > 0 && size > 0) {
        m_pending[m_pendingSize++] = *bytes++;
        --size;
        const int length = sequenceLength(m_pending, m_pendingSize);
        if (length == 0)
            return m_valid = false;
        if (length > 0)
            m_pendingSize = 0;
    }
    if (size == 0)
        return true;
    const long long rest = validatePrefix(bytes, size);
    if (rest < 0)
        return m_valid = false;
    std::memcpy(m_pending, bytes + size - std::size_t(rest), std::size_t(rest));
    m_pendingSize = std::size_t(rest);
    return true;
}

bool isValidUtf8(const char* data, std::size_t size)
{
    return validatePrefix(reinterpret_cast<const unsigned char*>(data), size) == 0;
}

std::size_t utf8PrefixBoundary(const char* data, std::size_t size)
{
    auto bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t back = 0; // continuation bytes at the end
    while (back < 3 && back < size && (bytes[size - 1 - back] & 0xC0) == 0x80)
        ++back;
    if (back == size)
        return size;
    const unsigned char lead = bytes[size - 1 - back];
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > back + 1 ? size - back - 1 : size;
}

QString decodeUtf8Verbatim(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

bool startsWithUtf8Bom(const char* data, std::size_t size)
{
    return size >= 3 && std::memcmp(data, kUtf8Bom, 3) == 0;
}

namespace {

// The file a write to `path` lands in: symbolic links are followed to their target, link by
// link, as editors do. A chain too long (a loop) gives the last name reached.
QByteArray writeTarget(QByteArray path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        QByteArray link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.constData(), link.data(), std::size_t(link.size()));
        if (n <= 0)
            return path;
        link.resize(n);
        const qsizetype slash = path.lastIndexOf('/');
        path = link.startsWith('/') || slash < 0 ? link : path.left(slash + 1) + link;
    }
    return path;
}

// A new, empty file beside the target (mode 0666 less the umask), with its name.
std::pair<int, QByteArray> createTemporaryBeside(const QByteArray& target)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(slash);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = folder + "/.quillmoor-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return {fd, name};
    }
    return {-1, {}};
}

} // namespace

void writeFileAtomically(const QString& path, const QByteArray& bytes, const QString& displayPath)
{
    const auto fail = [&](int error) {
        throw ToolError(QStringLiteral("Could not write %1: %2")
                            .arg(displayPath, QString::fromLocal8Bit(std::strerror(error)))
                            .toStdString());
    };
    const QByteArray target = writeTarget(QFile::encodeName(path));
    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && ::access(target.constData(), W_OK) != 0)
        fail(errno); // a read-only file is never replaced
    auto [fd, temporary] = createTemporaryBeside(target);
    if (fd < 0)
        fail(errno);
    // Every step is checked: a full disk shows at the write, at fsync or at close, and the
    // target is replaced only after all of them succeeded.
    int failure = 0;
    if (exists)
        ::fchmod(fd, existing.st_mode & 07777); // keeps the file's mode; best effort
    for (qsizetype written = 0; failure == 0 && written < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = n < 0 ? errno : ENOSPC;
        else
            written += n;
    }
    if (failure == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && ::rename(temporary.constData(), target.constData()) != 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(temporary.constData());
        fail(failure);
    }
}

} // namespace qm
