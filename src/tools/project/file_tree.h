#pragma once

#include "model/workspace_types.h"

#include <QStringList>
#include <QUrl>

#include <atomic>
#include <optional>

namespace qm::project {

// The language id of a file by its lower-cased extension; none for unknown extensions.
std::optional<QString> languageForExtension(const QUrl& url);

// True for the names the tree leaves out: ".git", "node_modules", ".build", "DerivedData", ".swiftpm".
bool isIgnoredName(QStringView name);

// The whole tree under `url`, built synchronously with a new id for every node. Folders are
// sorted by NFC name; hidden and ignored entries are left out; a folder that cannot be listed
// has no children. Links to folders are followed, except to a folder whose real location is
// already on the current path or above the root (it is a folder node with no children), so link
// loops and links to "/" stay finite. A path that does not exist, or names a file, gives a file
// node. Folders deeper than kMaxFolderDepth below the root, or whose path is too long for the
// system, are folder nodes with no children. When `cancel` becomes true the build stops early and returns an incomplete tree.
FileNode buildTree(const QUrl& url, const std::atomic<bool>* cancel = nullptr);

// A tree with the local paths of the folders it lists (the root first), one per real folder,
// for watching.
struct BuiltTree {
    FileNode root;
    QStringList folders;
    bool depthLimited = false; // some folder was left unlisted for its depth or its path's length
};

// As buildTree(), also gathering the folders to watch.
BuiltTree buildTreeWithFolders(const QUrl& url, const std::atomic<bool>* cancel = nullptr);

} // namespace qm::project
