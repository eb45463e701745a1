#include "tools/project/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace qm::project {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

EntryKind kindAt(int folderFd, const char* name, unsigned char type)
{
    struct stat info {};
    if (type == DT_UNKNOWN) {
        if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryKind::other;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_DIR)
        return EntryKind::directory;
    if (type == DT_REG)
        return EntryKind::file;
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
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<DirEntry> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        entries.push_back({QByteArray(entry->d_name), kindAt(fd, entry->d_name, entry->d_type)});
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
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

bool isDirectory(const QByteArray& path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace qm::project
