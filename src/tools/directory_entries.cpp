#include "tools/directory_entries.h"

#include <QFile>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return (unsigned char)c < 0x80; });
}

} // namespace

QString DirectoryEntry::displayName() const
{
    return QFile::decodeName(name);
}

QByteArray nameSortKey(const QByteArray& nativeName)
{
    if (isAscii(nativeName))
        return nativeName;
    // UTF-8 bytes order like code points.
    return QFile::decodeName(nativeName).normalized(QString::NormalizationForm_C).toUtf8();
}

std::vector<DirectoryEntry> sortedVisibleEntries(const QByteArray& nativeFolderPath)
{
    struct Keyed {
        QByteArray key;
        DirectoryEntry entry;
    };
    std::vector<Keyed> keyed;
    DIR* dir = ::opendir(nativeFolderPath.constData());
    if (!dir)
        return {};
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        QByteArray name(entry->d_name);
        QByteArray key = nameSortKey(name);
        keyed.push_back({std::move(key), DirectoryEntry{std::move(name), entryKind(fd, entry)}});
    }
    ::closedir(dir);
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Equivalent names fall back to their bytes, so the order never depends on the listing.
        return a.key != b.key ? a.key < b.key : a.entry.name < b.entry.name;
    });
    std::vector<DirectoryEntry> entries;
    entries.reserve(keyed.size());
    for (Keyed& k : keyed)
        entries.push_back(std::move(k.entry));
    return entries;
}

} // namespace qm
