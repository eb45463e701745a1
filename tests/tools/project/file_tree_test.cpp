#include "tools/project/file_tree.h"
#include "tools/project/project_service.h"

#include "tools/deep_folders.h"
#include "tools/directory_entries.h"
#include "tools/project/link_traps.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <unistd.h>

namespace qm::project {
namespace {

QStringList childNames(const FileNode& node)
{
    QStringList names;
    for (const FileNode& child : node.children.value_or(std::vector<FileNode>{}))
        names.append(child.name);
    return names;
}

const FileNode* childNamed(const FileNode& node, const QString& name)
{
    for (const FileNode& child : *node.children)
        if (child.name == name)
            return &child;
    return nullptr;
}

void forEachNode(const FileNode& node, const std::function<void(const FileNode&)>& visit)
{
    visit(node);
    if (node.children)
        for (const FileNode& child : *node.children)
            forEachNode(child, visit);
}

TEST(FileTreeTest, OrderIgnoredNamesAndHiddenEntries)
{
    qmtest::TempDir dir;
    for (const char* name : {"b.txt", "a/x.md", "A/y.md", "Zeta", ".hidden", ".git/HEAD", "node_modules/m/index.js",
                             "DerivedData/d", ".build/b", ".swiftpm/s", "sub/.env", "sub/Node_modules"})
        dir.write(name, "x");

    const FileNode root = buildTree(QUrl::fromLocalFile(dir.path()));
    EXPECT_TRUE(root.isDirectory);
    EXPECT_EQ(root.name, QDir(dir.path()).dirName());
    EXPECT_EQ(root.url, QUrl::fromLocalFile(dir.path()));
    // Case-sensitive: upper case first, folders and files mixed.
    EXPECT_EQ(childNames(root), QStringList({"A", "Zeta", "a", "b.txt", "sub"}));
    // The ignore list matches whole names, case-sensitively.
    EXPECT_EQ(childNames(*childNamed(root, "sub")), QStringList({"Node_modules"}));
    EXPECT_EQ(childNames(*childNamed(root, "a")), QStringList({"x.md"}));
    EXPECT_EQ(childNamed(*childNamed(root, "a"), "x.md")->url, QUrl::fromLocalFile(dir.filePath("a/x.md")));
}

TEST(FileTreeTest, LanguagesFromExtensions)
{
    qmtest::TempDir dir;
    for (const char* name : {"X.PY", "y.Bash", "index.htm", "page.html", "App.swift", "c.tsx", "d.JSX", "e.markdown",
                             "f.scss", "g.zsh", "Makefile", "h.json.bak", "archive.tar.gz"})
        dir.write(name, "x");
    QDir(dir.path()).mkdir("data.json");

    const FileNode root = buildTree(QUrl::fromLocalFile(dir.path()));
    const std::map<QString, std::optional<QString>> expected = {
        {"X.PY", "python"},       {"y.Bash", "shell"},          {"index.htm", std::nullopt},
        {"page.html", "html"},    {"App.swift", "swift"},       {"c.tsx", "typescript"},
        {"d.JSX", "javascript"},  {"e.markdown", "markdown"},   {"f.scss", "css"},
        {"g.zsh", "shell"},       {"Makefile", std::nullopt},   {"h.json.bak", std::nullopt},
        {"archive.tar.gz", std::nullopt}, {"data.json", std::nullopt},
    };
    for (const auto& [name, language] : expected) {
        const FileNode* node = childNamed(root, name);
        ASSERT_NE(node, nullptr) << name.toStdString();
        EXPECT_EQ(node->language, language) << name.toStdString();
    }
    EXPECT_TRUE(childNamed(root, "data.json")->isDirectory);
    EXPECT_FALSE(childNamed(root, "X.PY")->children.has_value());
    EXPECT_EQ(ProjectService::languageForExtension(QUrl::fromLocalFile("/p/q.Json")), QString("json"));
}

TEST(FileTreeTest, FreshIdsOnEveryBuild)
{
    qmtest::TempDir dir;
    dir.write("a/b/c.txt", "x");
    std::set<QUuid> first;
    forEachNode(buildTree(QUrl::fromLocalFile(dir.path())), [&](const FileNode& n) { first.insert(n.id); });
    std::set<QUuid> second;
    forEachNode(buildTree(QUrl::fromLocalFile(dir.path())), [&](const FileNode& n) { second.insert(n.id); });
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(second.size(), 4u);
    for (const QUuid& id : second)
        EXPECT_EQ(first.count(id), 0u);
}

// Every node below `node` as a path relative to it, folders ending in "/", in tree order.
QStringList outline(const FileNode& node, const QString& prefix = {})
{
    QStringList lines;
    for (const FileNode& child : node.children.value_or(std::vector<FileNode>{})) {
        const QString path = prefix + child.name + (child.isDirectory ? "/" : "");
        lines << path;
        lines << outline(child, path);
    }
    return lines;
}

// Links to folders are followed; a link to a folder already on the current path, or above the
// root, is a folder with no children, so a link to "/" and link loops stay finite.
TEST(FileTreeTest, SymlinksToFoldersAreFollowedWithoutCycles)
{
    qmtest::TempDir dir;
    qmtest::TempDir outside;
    outside.write("o.txt", "x");
    ASSERT_TRUE(qmtest::makeLinkTraps(dir, "file.txt", "x", "alias.py")); // root -> "/", real/loop -> dir
    dir.write("real/deeper/leaf.md", "x");
    ASSERT_TRUE(QFile::link(dir.filePath("missing"), dir.filePath("dangling")));
    ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("shortcut")));      // a sibling: followed
    ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("real/deeper/up"))); // its own ancestor: a leaf
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath("ext")));                 // outside the project: followed

    const FileNode root = buildTree(QUrl::fromLocalFile(dir.path()));
    EXPECT_EQ(outline(root), QStringList({"alias.py", "dangling", "ext/", "ext/o.txt", "real/", "real/deeper/",
                                          "real/deeper/leaf.md", "real/deeper/up/", "real/file.txt", "real/loop/",
                                          "root/", "shortcut/", "shortcut/deeper/", "shortcut/deeper/leaf.md",
                                          "shortcut/deeper/up/", "shortcut/file.txt", "shortcut/loop/"}));
    EXPECT_EQ(childNamed(root, "alias.py")->language, QString("python"));
    EXPECT_FALSE(childNamed(root, "dangling")->isDirectory);
    // Entries reached through a link keep the link's path.
    EXPECT_EQ(childNamed(*childNamed(root, "shortcut"), "file.txt")->url, QUrl::fromLocalFile(dir.filePath("shortcut/file.txt")));

    // One watch per real folder, however many links lead to it.
    const BuiltTree built = buildTreeWithFolders(QUrl::fromLocalFile(dir.path()));
    EXPECT_EQ(built.folders, QStringList({dir.path(), dir.filePath("ext"), dir.filePath("real"), dir.filePath("real/deeper")}));
}

// A link loop reached only through links, and a root that is itself a link.
TEST(FileTreeTest, LinkLoopsBetweenFoldersEnd)
{
    qmtest::TempDir dir;
    dir.write("a/a.txt", "x");
    dir.write("b/b.txt", "x");
    ASSERT_TRUE(QFile::link(dir.filePath("b"), dir.filePath("a/to-b")));
    ASSERT_TRUE(QFile::link(dir.filePath("a"), dir.filePath("b/to-a")));
    ASSERT_TRUE(QFile::link(dir.filePath("a"), dir.filePath("entry")));

    const FileNode root = buildTree(QUrl::fromLocalFile(dir.filePath("entry")));
    EXPECT_EQ(root.name, "entry");
    EXPECT_EQ(outline(root), QStringList({"a.txt", "to-b/", "to-b/b.txt", "to-b/to-a/"}));
}

// Names sort as NFC text: a decomposed "é" sorts with the precomposed one, after "f".
TEST(FileTreeTest, NamesSortByTheirNormalisedForm)
{
    qmtest::TempDir dir;
    const QString decomposed = QString::fromUtf8("e\xcc\x81x");
    for (const QString& name : {QString("f"), QString("ez"), decomposed, QString::fromUtf8("\xc3\xa9y")})
        dir.write(name, "x");
    const FileNode root = buildTree(QUrl::fromLocalFile(dir.path()));
    EXPECT_EQ(childNames(root), QStringList({"ez", "f", decomposed, QString::fromUtf8("\xc3\xa9y")}));
}

TEST(FileTreeTest, MissingPathsAndFilesAsRoot)
{
    qmtest::TempDir dir;
    const FileNode missing = buildTree(QUrl::fromLocalFile(dir.filePath("nope.md")));
    EXPECT_FALSE(missing.isDirectory);
    EXPECT_FALSE(missing.children.has_value());
    EXPECT_EQ(missing.name, "nope.md");
    EXPECT_EQ(missing.language, QString("markdown"));

    const FileNode file = buildTree(QUrl::fromLocalFile(dir.write("one.txt", "x")));
    EXPECT_FALSE(file.isDirectory);
    EXPECT_FALSE(file.children.has_value());
}

TEST(FileTreeTest, UnreadableFolderHasNoChildren)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    qmtest::TempDir dir;
    dir.write("locked/inside.txt", "x");
    QFile::setPermissions(dir.filePath("locked"), QFileDevice::Permissions());
    const FileNode root = buildTree(QUrl::fromLocalFile(dir.path()));
    QFile::setPermissions(dir.filePath("locked"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const FileNode* locked = childNamed(root, "locked");
    EXPECT_TRUE(locked->isDirectory);
    EXPECT_TRUE(locked->children->empty());
}

// 3,000 nested folders, with a link back to the top 40 levels down, built on a small stack: the
// tree stops at the depth limit and says so, and the link is an empty folder node.
TEST(FileTreeTest, DeepChainStopsAtTheDepthLimit)
{
    const qmtest::FolderChain chain(3000, 40, 20);
    ASSERT_TRUE(chain.ok());
    BuiltTree built;
    qmtest::runOnSmallStack([&] { built = buildTreeWithFolders(QUrl::fromLocalFile(chain.top())); });
    EXPECT_TRUE(built.depthLimited);
    EXPECT_EQ(built.folders.size(), kMaxFolderDepth); // the root and the levels it lists, each once

    int depth = 0;
    const FileNode* node = &built.root;
    while (const FileNode* next = childNamed(*node, "d")) {
        if (depth == 20)
            EXPECT_EQ(childNames(*node), QStringList({"d", "near.txt"}));
        if (depth == 40) {
            const FileNode* up = childNamed(*node, "up");
            ASSERT_NE(up, nullptr);
            EXPECT_TRUE(up->isDirectory);
            EXPECT_TRUE(up->children->empty());
        }
        node = next;
        ++depth;
    }
    EXPECT_EQ(depth, kMaxFolderDepth);
    EXPECT_TRUE(node->children->empty());

    // A chain within the limit is whole.
    const qmtest::FolderChain shallow(kMaxFolderDepth - 1, -1, 5);
    ASSERT_TRUE(shallow.ok());
    EXPECT_FALSE(buildTreeWithFolders(QUrl::fromLocalFile(shallow.top())).depthLimited);
}

} // namespace
} // namespace qm::project
