/*
 * Lists a folder through POSIX calls and keeps its descriptor, so children are opened relative to
 * that descriptor instead of by looking the whole path up again. open() and openChild() differ in
 * how they obtain a descriptor; both hand it to fromFd(), which reads, classifies and sorts the
 * entries once. The entries keep their native bytes, since openat needs exactly those;
 * nameSortKey() serves ordering and escapedName() serves display.
 */
#include "tools/directory_entries.h"

#include <QFile>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm {

namespace {

DirectoryEntry::Kind kindOfMode(mode_t mode)
{
    if (S_ISREG(mode))
        return DirectoryEntry::Kind::file;
    if (S_ISDIR(mode))
        return DirectoryEntry::Kind::folder;
    return DirectoryEntry::Kind::other;
}

// Takes the kind from d_type where that is enough, which saves a system call per entry. The name
// is resolved against dirFd, so dirFd must be the folder the entry was read from.
DirectoryEntry::Kind entryKind(int dirFd, const dirent* entry)
{
    struct stat st {};
    switch (entry->d_type) {
    case DT_REG: return DirectoryEntry::Kind::file;
    case DT_DIR: return DirectoryEntry::Kind::folder;
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK: return DirectoryEntry::Kind::other;
    case DT_LNK: {
        // Flags of 0 make fstatat follow the link, so st describes the target and a link to a
        // regular file comes back as file.
        if (::fstatat(dirFd, entry->d_name, &st, 0) != 0)
            return DirectoryEntry::Kind::unknown;
        const DirectoryEntry::Kind target = kindOfMode(st.st_mode);
        return target == DirectoryEntry::Kind::folder ? DirectoryEntry::Kind::folderLink : target;
    }
    default:
        break;
    }
    // The file system did not say: ask without following links, then follow one if needed.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DirectoryEntry::Kind::unknown;
    if (!S_ISLNK(st.st_mode))
        return kindOfMode(st.st_mode);
    if (::fstatat(dirFd, entry->d_name, &st, 0) != 0)
        return DirectoryEntry::Kind::unknown;
    return S_ISDIR(st.st_mode) ? DirectoryEntry::Kind::folderLink : kindOfMode(st.st_mode);
}

bool isAscii(const QByteArray& bytes)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return (unsigned char)c < 0x80; });
}

} // namespace

QString DirectoryEntry::displayName() const
{
    return QString::fromUtf8(escapedName(name));
}

QByteArray escapedName(const QByteArray& nativeName)
{
    const auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    const bool plain = isValidUtf8(nativeName.constData(), std::size_t(nativeName.size()))
                       && std::none_of(nativeName.begin(), nativeName.end(), [&](char c) { return isControl(c); });
    if (plain)
        return nativeName;
    QByteArray shown = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(nativeName.constData());
    const std::size_t size = std::size_t(nativeName.size());
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = bytes[i];
        if (c == '\n' || c == '\t' || c == '\r' || c == '\\' || c == '"') {
            shown += '\\';
            shown += c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : char(c);
            ++i;
            continue;
        }
        // The longest valid character here (at most four bytes), else one raw byte.
        std::size_t length = 0;
        // A part of a multi-byte character is not valid alone, so the first length that passes is
        // one whole character: for C3 A9, n = 1 fails and n = 2 succeeds. A lone FF fails at every
        // length and leaves 0.
        for (std::size_t n = 1; n <= 4 && i + n <= size && length == 0; ++n) {
            if (isValidUtf8(nativeName.constData() + i, n))
                length = n;
        }
        if (length == 0 || (length == 1 && isControl(c))) {
            // Only the digits are padded and upper-cased, so byte 27 becomes \x1B and byte 1
            // becomes \x01.
            shown += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
            ++i;
        } else {
            shown.append(nativeName.constData() + i, qsizetype(length));
            i += length;
        }
    }
    return shown + '"';
}

// Composed and decomposed spellings of a character get the same key. The key is for comparing
// only; files are opened by the native name.
QByteArray nameSortKey(const QByteArray& nativeName)
{
    // Normalisation leaves ASCII unchanged, so the conversions can be skipped.
    if (isAscii(nativeName))
        return nativeName;
    // UTF-8 bytes order like code points.
    return QFile::decodeName(nativeName).normalized(QString::NormalizationForm_C).toUtf8();
}

OpenFolder::~OpenFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_entries(std::move(other.m_entries))
{
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_entries = std::move(other.m_entries);
    }
    return *this;
}

OpenFolder OpenFolder::open(const QByteArray& nativePath)
{
    return fromFd(::open(nativePath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

OpenFolder OpenFolder::openChild(const QByteArray& name) const
{
    if (m_fd < 0)
        return {};
    // O_NOFOLLOW guards just the last path component, so name should be a single entry name.
    return fromFd(::openat(m_fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

RegularFile OpenFolder::openFile(const QByteArray& name) const
{
    if (m_fd < 0)
        return {};
    return RegularFile::openAt(m_fd, name);
}

// Takes ownership of fd; a negative one, from a failed open, yields the invalid folder.
OpenFolder OpenFolder::fromFd(int fd)
{
    OpenFolder folder;
    if (fd < 0)
        return folder;
    // Stored before the listing starts, so the destructor closes fd on every later return.
    folder.m_fd = fd;
    // fdopendir owns the descriptor it is given, so give it a copy.
    const int listFd = ::dup(fd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        // A failed fdopendir leaves the copy with the caller; after success, closedir closes it.
        if (listFd >= 0)
            ::close(listFd);
        return folder;
    }
    // Keeps each key beside its entry, so it is computed once per name and not in every
    // comparison.
    struct Keyed {
        QByteArray key;
        DirectoryEntry entry;
    };
    std::vector<Keyed> keyed;
    while (const dirent* entry = ::readdir(dir)) {
        // This also drops "." and "..", which would otherwise lead a walk back into the same
        // folder or its parent.
        if (entry->d_name[0] == '.')
            continue;
        QByteArray name(entry->d_name);
        // Must come before the move of name below.
        QByteArray key = nameSortKey(name);
        keyed.push_back({std::move(key), DirectoryEntry{std::move(name), entryKind(fd, entry)}});
    }
    ::closedir(dir);
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Equivalent names fall back to their bytes, so the order never depends on the listing.
        return a.key != b.key ? a.key < b.key : a.entry.name < b.entry.name;
    });
    folder.m_entries.reserve(keyed.size());
    for (Keyed& k : keyed)
        folder.m_entries.push_back(std::move(k.entry));
    return folder;
}

} // namespace qm
