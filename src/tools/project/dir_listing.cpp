/*
 * Lists one folder in a stable order and gives folders an identity by device and inode number, so
 * that callers can recognise a folder reached by different paths. Entries are classified relative
 * to the open folder descriptor, while the identity functions take whole paths and follow links. A
 * path that cannot be opened or resolved gives an empty result or false, without a message.
 */
#include "tools/project/dir_listing.h"

#include "tools/directory_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace qm::project {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

EntryKind kindAt(int folderFd, const char* name, unsigned char type)
{
    struct stat info {};
    // Some file systems do not fill in the entry type, and only then is a stat needed for a plain
    // file or folder.
    if (type == DT_UNKNOWN) {
        if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryKind::other;
        // DT_FIFO stands for all remaining kinds here, as they all end as other.
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_DIR)
        return EntryKind::directory;
    if (type == DT_REG)
        return EntryKind::file;
    // Flags of 0 follow the link, so a dangling one fails here and falls through to other.
    if (type == DT_LNK && ::fstatat(folderFd, name, &info, 0) == 0) {
        if (S_ISDIR(info.st_mode))
            return EntryKind::linkToDirectory;
        if (S_ISREG(info.st_mode))
            return EntryKind::file;
    }
    return EntryKind::other;
}

} // namespace

std::optional<std::vector<DirEntry>> listSorted(const QByteArray& folderPath)
{
    const int fd = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // On success the directory stream owns fd and closes it, so only the failure branch closes it
    // by hand; kindAt may use fd as long as dir lives.
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    struct Keyed {
        QByteArray key;
        DirEntry entry;
    };
    std::vector<Keyed> keyed;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        QByteArray name(entry->d_name);
        QByteArray key = nameSortKey(name);
        keyed.push_back({std::move(key), {std::move(name), kindAt(fd, entry->d_name, entry->d_type)}});
    }
    // Canonically equivalent names compare equal; their bytes keep the order the same every time.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key < b.key : a.entry.name < b.entry.name;
    });
    std::vector<DirEntry> entries;
    entries.reserve(keyed.size());
    for (Keyed& item : keyed)
        entries.push_back(std::move(item.entry));
    return entries;
}

QByteArray childPath(const QByteArray& parent, const QByteArray& name)
{
    QByteArray path;
    path.reserve(parent.size() + name.size() + 1);
    path += parent;
    if (!path.endsWith('/'))
        path += '/';
    path += name;
    return path;
}

std::optional<FolderIdentity> folderIdentity(const QByteArray& path)
{
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

std::vector<FolderIdentity> ancestorIdentities(const QByteArray& path)
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.constData(), nullptr), &std::free);
    if (!resolved)
        return {};
    const QByteArray real(resolved.get());
    std::vector<FolderIdentity> ancestors;
    // For /home/a/b the cut moves from 7 to 5 to 0, giving /home/a, /home and /; the root itself
    // has no ancestors and skips the loop.
    qsizetype end = real == "/" ? -1 : real.lastIndexOf('/');
    while (end >= 0) {
        if (const auto identity = folderIdentity(end == 0 ? QByteArray("/") : real.left(end)))
            ancestors.push_back(*identity);
        // A search from -1 would start again at the last character, so the cut at 0 has to end the
        // loop itself.
        end = end == 0 ? -1 : real.lastIndexOf('/', end - 1);
    }
    return ancestors;
}

bool isDirectory(const QByteArray& path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace qm::project
