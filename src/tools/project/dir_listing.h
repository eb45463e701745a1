#pragma once

#include <QByteArray>

#include <optional>
#include <vector>

namespace qm::project {

// What an entry is, found without following it when it is a symbolic link.
enum class EntryKind {
    directory,       // a real folder: walks descend into it
    linkToDirectory, // a symbolic link whose target is a folder: never descended into
    file,            // a regular file, or a link to one
    other,           // dangling links, FIFOs, devices, sockets: never opened
};

struct DirEntry {
    QByteArray name; // the name's bytes as the file system holds them
    EntryKind kind = EntryKind::other;

    bool isFolder() const { return kind == EntryKind::directory || kind == EntryKind::linkToDirectory; }
};

// The non-hidden entries of a folder (names not beginning with a dot), sorted by name bytes,
// which is code point order for UTF-8 names (upper case before lower case). None when the
// folder cannot be listed. Opens nothing but the folder itself.
std::optional<std::vector<DirEntry>> listSorted(const QByteArray& folderPath);

// `parent` + "/" + `name`, without doubling the slash of the root folder.
QByteArray childPath(const QByteArray& parent, const QByteArray& name);

// True when the path names a folder, following a link at the end of the path.
bool isDirectory(const QByteArray& path);

} // namespace qm::project
