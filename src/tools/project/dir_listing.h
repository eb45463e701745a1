#pragma once

#include <QByteArray>

#include <sys/types.h>

#include <optional>
#include <vector>

namespace qm::project {

// What an entry is, found without following it when it is a symbolic link.
enum class EntryKind {
    directory,       // a real folder: walks descend into it
    linkToDirectory, // a symbolic link whose target is a folder: only the tree descends into it
    file,            // a regular file, or a link to one
    other,           // dangling links, FIFOs, devices, sockets: never opened
};

struct DirEntry {
    QByteArray name; // the name's bytes as the file system holds them
    EntryKind kind = EntryKind::other;

    bool isFolder() const { return kind == EntryKind::directory || kind == EntryKind::linkToDirectory; }
};

// The non-hidden entries of a folder (names not beginning with a dot), sorted by name as plain
// Unicode text: NFC-normalised, then by code point (upper case before lower case), as the tools
// sort. None when the folder cannot be listed. Opens nothing but the folder itself.
std::optional<std::vector<DirEntry>> listSorted(const QByteArray& folderPath);

// Where a folder really is: the same through every link to it (and every bind mount).
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FolderIdentity&) const = default;
};

// The identity of the folder at `path`, following links; none when it is not a folder.
std::optional<FolderIdentity> folderIdentity(const QByteArray& path);

// The identities of the folders above `path`'s resolved location, up to "/" (not the folder
// itself); empty when the path cannot be resolved.
std::vector<FolderIdentity> ancestorIdentities(const QByteArray& path);

// `parent` + "/" + `name`, without doubling the slash of the root folder.
QByteArray childPath(const QByteArray& parent, const QByteArray& name);

// True when the path names a folder, following a link at the end of the path.
bool isDirectory(const QByteArray& path);

} // namespace qm::project
