/*
 * Builds a tree of file nodes by recursive descent from a URL and gathers the folders to watch on
 * the way. buildTreeWithFolders makes the root node, then TreeBuilder fills it folder by folder
 * from the sorted listings, writing into the same BuiltTree that is returned. Two records steer
 * the walk: the identities on the current path stop loops, and the set of folders already seen
 * keeps the watch list free of repeats.
 */
#include "tools/project/file_tree.h"

#include "tools/directory_entries.h"
#include "tools/project/dir_listing.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <set>

namespace qm::project {
namespace {

const QHash<QString, QString>& languageTable()
{
    static const QHash<QString, QString> table = {
        {"swift", "swift"},   {"py", "python"},     {"js", "javascript"},     {"jsx", "javascript"},
        {"ts", "typescript"}, {"tsx", "typescript"}, {"md", "markdown"},      {"markdown", "markdown"},
        {"json", "json"},     {"sh", "shell"},      {"zsh", "shell"},         {"bash", "shell"},
        {"html", "html"},     {"css", "css"},       {"scss", "css"},
    };
    return table;
}

std::optional<QString> languageForName(QStringView name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    // No dot gives -1 and a name such as .bashrc gives 0, so neither has an extension, nor does a
    // name ending in a dot; a.test.ts counts as ts.
    if (dot <= 0 || dot == name.size() - 1)
        return std::nullopt;
    const auto found = languageTable().constFind(name.mid(dot + 1).toString().toLower());
    if (found == languageTable().constEnd())
        return std::nullopt;
    return *found;
}

FileNode makeNode(const QByteArray& path, QString name, bool isDirectory)
{
    FileNode node;
    node.id = QUuid::createUuid();
    node.url = QUrl::fromLocalFile(QFile::decodeName(path));
    node.isDirectory = isDirectory;
    // fill() dereferences children without a check, so a folder node needs the list even when it
    // stays empty.
    if (isDirectory)
        node.children.emplace();
    else
        node.language = languageForName(name);
    node.name = std::move(name);
    return node;
}

// Builds depth first, following links to folders. A folder whose real location is already on
// the current path, or above the root, is not entered again, so link loops and links to "/" or
// to the home folder stay finite.
class TreeBuilder {
public:
    TreeBuilder(const QByteArray& rootPath, const std::atomic<bool>* cancel, BuiltTree& built)
        : m_path(ancestorIdentities(rootPath))
        , m_cancel(cancel)
        , m_built(built)
    {
    }

    // Fills the children of a folder node `depth` levels below the root, unless its location is
    // already on the path.
    void fill(FileNode& folder, const QByteArray& path, int depth)
    {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed))
            return;
        // The root has depth 0, so a folder kMaxFolderDepth levels down gets a node but no
        // children.
        if (depth >= kMaxFolderDepth) {
            m_built.depthLimited = true;
            return;
        }
        const std::optional<FolderIdentity> identity = folderIdentity(path);
        if (!identity && errno == ENAMETOOLONG)
            m_built.depthLimited = true;
        if (!identity || std::find(m_path.begin(), m_path.end(), *identity) != m_path.end())
            return;
        if (m_watched.insert(*identity).second) // one watch per real folder, however many links lead to it
            m_built.folders.append(QFile::decodeName(path));
        const std::optional<std::vector<DirEntry>> entries = listSorted(path);
        if (!entries)
            return;
        // The early returns all lie above this line, so each push is matched by the pop at the
        // end.
        m_path.push_back(*identity);
        std::vector<FileNode>& children = *folder.children;
        children.reserve(entries->size());
        for (const DirEntry& entry : *entries) {
            QString name = QFile::decodeName(entry.name);
            if (isIgnoredName(name))
                continue;
            const QByteArray child = childPath(path, entry.name);
            children.push_back(makeNode(child, std::move(name), entry.isFolder()));
            // The reference to children.back() holds during the recursion, since the deeper calls
            // append only to lists below it.
            if (entry.isFolder())
                fill(children.back(), child, depth + 1);
        }
        // Leaving the path lets a sibling link show the same folder again: with a real folder a
        // and a link b to it, both get children but only a is added to the watch list.
        m_path.pop_back();
    }

private:
    std::vector<FolderIdentity> m_path; // the root's real ancestors, then the folders being filled
    std::set<FolderIdentity> m_watched;
    const std::atomic<bool>* m_cancel;
    BuiltTree& m_built;
};

} // namespace

std::optional<QString> languageForExtension(const QUrl& url)
{
    return languageForName(url.fileName());
}

bool isIgnoredName(QStringView name)
{
    return name == u".git" || name == u"node_modules" || name == u".build" || name == u"DerivedData" ||
           name == u".swiftpm";
}

FileNode buildTree(const QUrl& url, const std::atomic<bool>* cancel)
{
    return buildTreeWithFolders(url, cancel).root;
}

BuiltTree buildTreeWithFolders(const QUrl& url, const std::atomic<bool>* cancel)
{
    const QString localPath = QDir::cleanPath(url.toLocalFile());
    const QByteArray path = QFile::encodeName(localPath);
    const bool isFolder = !path.isEmpty() && isDirectory(path);
    const QString name = localPath == u"/" ? localPath : localPath.section(u'/', -1);
    BuiltTree built{makeNode(path, name, isFolder), {}};
    // makeNode derived a URL from the cleaned path; the root keeps the caller's own form.
    built.root.url = url;
    if (isFolder)
        TreeBuilder(path, cancel, built).fill(built.root, path, 0);
    return built;
}

} // namespace qm::project
