#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <limits>
#include <optional>

namespace qm {

// What is at a path, following symbolic links.
enum class PathKind { missing, file, folder, other };
PathKind pathKind(const QString& path);

// A regular file opened for reading. Opening never blocks and never accepts a FIFO, a device, a
// socket or a folder, so reading one cannot hang or run forever. Not thread-safe; move-only.
class RegularFile final {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Opens path (native bytes); invalid when it is missing, unreadable or not a regular file.
    static RegularFile open(const QByteArray& nativePath);
    static RegularFile open(const QString& path);
    // Opens name relative to an open folder (a link to a regular file is followed).
    static RegularFile openAt(int folderFd, const QByteArray& name);

    bool isValid() const { return m_fd >= 0; }
    // The open descriptor (owned by this object), for positioned reads.
    int descriptor() const { return m_fd; }
    // Reads up to size bytes; 0 at the end, -1 on a read error.
    qint64 read(char* buffer, std::size_t size);
    // The file's size now, or -1.
    qint64 size() const;
    // The rest of the file; none on a read error or when it grows past maxBytes while read.
    std::optional<QByteArray> readAll(qint64 maxBytes = std::numeric_limits<qint64>::max());

private:
    explicit RegularFile(int fd)
        : m_fd(fd)
    {
    }
    int m_fd = -1;
};

// Checks UTF-8 strictly (no overlong forms, surrogates or values past U+10FFFF) across chunk
// boundaries: feed the chunks in order, then ask finish().
class Utf8Validator final {
public:
    // False once the bytes so far cannot be valid UTF-8.
    bool feed(const char* data, std::size_t size);
    // True when everything fed is valid and no sequence is left unfinished.
    bool finish() const { return m_valid && m_pendingSize == 0; }

private:
    bool m_valid = true;
    unsigned char m_pending[4] = {};
    std::size_t m_pendingSize = 0;
};

// Whole-buffer strict UTF-8 check.
bool isValidUtf8(const char* data, std::size_t size);

// The longest prefix of data[0, size) that ends on a character boundary: a sequence cut short at
// the end is left out (bytes are otherwise taken as they are).
std::size_t utf8PrefixBoundary(const char* data, std::size_t size);

// Decodes valid UTF-8 as it is: unlike QString::fromUtf8, a leading U+FEFF stays in the text.
QString decodeUtf8Verbatim(const QByteArray& bytes);

// The UTF-8 byte-order mark.
inline constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
bool startsWithUtf8Bom(const char* data, std::size_t size);

// Replaces a file's content atomically (see platform/atomic_file_write.h). Throws ToolError naming
// displayPath and the system's reason on failure.
void writeFileAtomically(const QString& path, const QByteArray& bytes, const QString& displayPath);

} // namespace qm
