// Builds a tree of 100,000 files in 10,000 folders, then times the project tree build against
// `find`, and the content and name searches against `grep -rF` / `grep -rFi` and `find -iname`.

#include "measure.h"

#include "tools/project/file_tree.h"
#include "tools/project/project_search.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Generates a throwaway source tree, then runs each operation in-process and the matching
// command-line tool as a child process over that same tree, reporting the two timings side by
// side. The constants fix the shape of the tree, and one running serial gives every file its name
// and its text, so the matches follow from arithmetic. The tree must be complete before the first
// measurement, and the timed lambdas leave their latest result in shared counters that are printed
// after each report.
constexpr int kTopFolders = 100;
constexpr int kSubFolders = 99; // 100 + 100 * 99 = 10,000 folders
constexpr int kFilesPerFolder = 10;
const QByteArray kRareWord = "xylophone_marker";

// About 1 KB of code-like text; every 700th file holds the rare word once.
QByteArray fileText(int serial)
{
    QByteArray text;
    for (int line = 0; line < 24; ++line)
        text += "    let value" + QByteArray::number(line) + " = compute(" + QByteArray::number(serial) + ");\n";
    // Serial 0 qualifies too, so serials 0, 700, ... 99,400 give 143 files with the word.
    if (serial % 700 == 0)
        text += "// " + kRareWord + "\n";
    return text;
}

int makeTree(const QString& root)
{
    int files = 0;
    const auto fill = [&](const QString& folder) {
        QDir().mkpath(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            // The serial runs on across folders, so no two files in the tree share a name: the
            // second folder starts at file10.swift.
            QFile file(folder + QStringLiteral("/file%1.swift").arg(files));
            if (file.open(QIODevice::WriteOnly))
                file.write(fileText(files));
            ++files;
        }
    };
    for (int t = 0; t < kTopFolders; ++t) {
        const QString top = root + QStringLiteral("/dir%1").arg(t);
        fill(top);
        for (int s = 0; s < kSubFolders; ++s)
            fill(top + QStringLiteral("/sub%1").arg(s));
    }
    return files;
}

// Counts the node itself plus everything below it; a node without children counts as 1. A tree
// holding the root, 10,000 folders and 100,000 files gives 110,001.
int countNodes(const qm::FileNode& node)
{
    int count = 1;
    if (node.children)
        for (const qm::FileNode& child : *node.children)
            count += countNodes(child);
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Removes the whole generated tree when main returns, so it has to outlive every measurement.
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    const QString root = dir.path();
    const std::string rootPath = root.toStdString();
    std::printf("Making %d files in %d folders...\n", kTopFolders * (kSubFolders + 1) * kFilesPerFolder,
                kTopFolders * (kSubFolders + 1));
    makeTree(root);

    constexpr int kRepeats = 5;
    // Stays false, so no search is cut short by cancellation.
    const std::atomic<bool> notCancelled{false};
    std::printf("Median of %d warm runs after a cold one (its peak memory shown); ours in-process, references as "
                "processes.\n",
                kRepeats);

    int nodes = 0;
    bench::runChild({"find", rootPath}); // warm the cache
    // The counting walk is inside the timed lambda, so its cost is part of our figure.
    const bench::Summary tree = bench::repeatHere(
        kRepeats, [&] { nodes = countNodes(qm::project::buildTree(QUrl::fromLocalFile(root))); });
    // Folders named .git or node_modules would be neither entered nor printed; the generated tree
    // has none, so find still visits everything.
    const bench::Summary find = bench::repeatChild(kRepeats, {"find", rootPath, "(", "-name", ".git", "-o", "-name",
                                                              "node_modules", ")", "-prune", "-o", "-print"});
    bench::report("tree build", tree, "find -prune -print", find);
    std::printf("%-40s (%d nodes)\n", "", nodes);

    std::size_t hits = 0;
    // Each run overwrites hits, so the count must be printed before the next search starts.
    const auto contentSearch = [&](const QString& query) {
        return bench::repeatHere(kRepeats, [&] {
            hits = qm::project::searchFolder(root, query, qm::SearchScope::contents, notCancelled).size();
        });
    };
    const bench::Summary rare = contentSearch(QString::fromLatin1(kRareWord));
    const bench::Summary grepRare = bench::repeatChild(kRepeats, {"grep", "-rF", kRareWord.toStdString(), rootPath});
    const bench::Summary grepRareInsensitive =
        bench::repeatChild(kRepeats, {"grep", "-rFi", kRareWord.toStdString(), rootPath});
    bench::report("content search, rare word", rare, "grep -rF", grepRare);
    bench::report("content search, rare word", rare, "grep -rFi", grepRareInsensitive);
    std::printf("%-40s (%zu hits)\n", "", hits);

    const bench::Summary none = contentSearch("no such text anywhere");
    const bench::Summary grepNone = bench::repeatChild(kRepeats, {"grep", "-rFi", "no such text anywhere", rootPath});
    bench::report("content search, no match", none, "grep -rFi", grepNone);

    const bench::Summary names = bench::repeatHere(kRepeats, [&] {
        // Matches file4242 and file42420 to file42429, 11 names in all, because serials stop at
        // 99999.
        hits = qm::project::searchFolder(root, "file4242", qm::SearchScope::filenames, notCancelled).size();
    });
    const bench::Summary findName = bench::repeatChild(kRepeats, {"find", rootPath, "-iname", "*file4242*"});
    bench::report("file-name search", names, "find -iname", findName);
    std::printf("%-40s (%zu hits)\n", "", hits);
    return 0;
}
