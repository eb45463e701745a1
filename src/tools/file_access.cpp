/*
 * Opens regular files by descriptor, reads them whole or in pieces, and checks or decodes their
 * bytes as UTF-8. The open() overloads lead to openAt(), which hands back an owner of the
 * descriptor or an invalid object, so callers test isValid() before reading. The strict checks
 * share one scanner, validatePrefix(): isValidUtf8() runs it once over a full buffer, while
 * Utf8Validator carries an unfinished character from one chunk to the next.
 */
#include "tools/file_access.h"

#include "model/tool_types.h"
#include "platform/atomic_file_write.h"

#include <QFile>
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
    // A failed stat of any sort counts as missing, so a dangling link and a path whose folder may
    // not be searched both give that answer.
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
    // Without this test a self-move would close the descriptor and then keep its stale number.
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
    // The descriptor gets its owner before the checks, so the early return below closes it.
    // Checking with fstat after the open judges the very file that was opened, even if the path is
    // swapped meanwhile.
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
        // A read interrupted by a signal before any data arrived is retried, so callers see -1
        // only for other errors.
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
    // The limit is tested before each read, so a file of exactly maxBytes is accepted: its last
    // read returns 0 and ends the loop. One byte more makes `used` exceed the limit and gives
    // none. The buffer can pass maxBytes by up to one chunk before that happens.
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
    // Needs at least one available byte. The lead byte fixes the length and, for E0, ED, F0 and
    // F4, narrows the range of the second byte. C0 and C1 are refused as leads because they could
    // only spell ASCII in overlong form.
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
    // A wrong byte is reported before a lack of bytes: E2 82 alone gives -1 since a third byte may
    // still come, but E0 80 gives 0 at once because no further byte can repair it.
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
            // memcpy allows a load from any alignment. A set top bit in any of the eight bytes
            // means non-ASCII data, which is then stepped through singly below.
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
        // Only the end of the data can cut a sequence short, so this count is from 1 to 3.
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
        // At most three bytes are pending here, and a fourth either completes the sequence or
        // proves it invalid, so the array cannot overflow. For E2, 82 and AC fed one at a time,
        // the length is -1 for the first two and 3 for the last, which empties the store.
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
    // Bytes are left over only when the loop above has emptied the pending store, so overwriting
    // it loses nothing.
    std::memcpy(m_pending, bytes + size - std::size_t(rest), std::size_t(rest));
    m_pendingSize = std::size_t(rest);
    return true;
}

bool isValidUtf8(const char* data, std::size_t size)
{
    // A sequence cut off at the end gives a positive count and so fails too; an empty buffer
    // passes.
    return validatePrefix(reinterpret_cast<const unsigned char*>(data), size) == 0;
}

std::size_t utf8PrefixBoundary(const char* data, std::size_t size)
{
    auto bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t back = 0; // continuation bytes at the end
    // Steps back over at most three continuation bytes to find the lead. For 61 E2 82, `back` is 1
    // and the lead E2 wants three bytes where two exist, so the result is 3 - 1 - 1 = 1.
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
    // ConvertInitialBom keeps the mark as a character, and Stateless means no unfinished bytes are
    // held for a later call.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

bool startsWithUtf8Bom(const char* data, std::size_t size)
{
    return size >= 3 && std::memcmp(data, kUtf8Bom, 3) == 0;
}

void writeFileAtomically(const QString& path, const QByteArray& bytes, const QString& displayPath)
{
    // The two-argument overload returns a reason only on failure, which becomes the exception
    // here.
    if (const auto reason = qm::writeFileAtomically(path, bytes))
        throw ToolError(QStringLiteral("Could not write %1: %2").arg(displayPath, *reason).toStdString());
}

} // namespace qm
