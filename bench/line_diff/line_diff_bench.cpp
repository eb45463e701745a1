// Diffs generated file pairs with MyersDiff and with `git diff --no-index --diff-algorithm=myers`,
// printing median time, peak memory and the time ratio for each pair.

#include "measure.h"

#include "tools/diff/myers_diff.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <random>

namespace {

// The index appears twice in the text, so lines with different indexes differ even where the
// computed number repeats, as it does every 1000 lines: 150 gives 1050 % 1000 = 50, and so does
// 1150.
QByteArray codeLine(int i)
{
    return "    value_" + QByteArray::number(i) + " = compute(" + QByteArray::number(i * 7 % 1000) +
           ", \"text for line " + QByteArray::number(i) + "\");";
}

// Replaces what the path held, which lets all pairs share two file names. The file is opened
// without text translation, so a '\r' at the end of a line reaches the disk unchanged.
void writeLines(const QString& path, const std::vector<QByteArray>& lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    for (const QByteArray& line : lines)
        file.write(line + '\n');
}

// Each file ends in a newline, so the split yields one empty string more than there are lines, on
// both sides alike. A '\r' stays part of its line, which is what makes the CRLF pair differ.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return QString::fromUtf8(file.readAll()).split(u'\n');
}

struct Pair {
    const char* name;
    std::vector<QByteArray> before;
    std::vector<QByteArray> after;
};

// The generator has a fixed seed, so runs built with the same standard library diff the same
// edits.
std::vector<Pair> makePairs()
{
    std::vector<Pair> pairs;
    std::mt19937 rng(7);

    Pair edits{"10,000 lines, 20 edits", {}, {}};
    for (int i = 0; i < 10000; ++i)
        edits.before.push_back(codeLine(i));
    edits.after = edits.before;
    // Cycles through change, insert and erase: 7, 7 and 6 of them, so the 10,000 lines become
    // 10,001.
    for (int e = 0; e < 20; ++e) {
        // Drawn anew from the current size, because inserts and erases alter it. The upper bound
        // is inclusive, hence the - 1 that keeps the index on an existing line.
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, edits.after.size() - 1)(rng);
        if (e % 3 == 0)
            edits.after[at] += " // changed";
        else if (e % 3 == 1)
            edits.after.insert(edits.after.begin() + std::ptrdiff_t(at), "    inserted();");
        else
            edits.after.erase(edits.after.begin() + std::ptrdiff_t(at));
    }
    pairs.push_back(std::move(edits));

    Pair rewrite{"5,000 lines, every line changed", {}, {}};
    for (int i = 0; i < 5000; ++i) {
        rewrite.before.push_back(codeLine(i));
        rewrite.after.push_back(codeLine(i) + " // reformatted");
    }
    pairs.push_back(std::move(rewrite));

    // Shared lines left between the changes, so nothing short-cuts the search.
    Pair half{"5,000 lines, every other line changed", {}, {}};
    // Even lines change and odd ones stay, which gives 2,500 separate changes.
    for (int i = 0; i < 5000; ++i) {
        half.before.push_back(codeLine(i));
        half.after.push_back(i % 2 ? codeLine(i) : codeLine(i) + " // changed");
    }
    pairs.push_back(std::move(half));

    Pair crlf{"5,000 lines CRLF to LF", {}, {}};
    for (int i = 0; i < 5000; ++i) {
        // Every fourth line is blank, so the same "\r" recurs 1,250 times before and the same
        // empty line as often after, while no line matches across the two sides.
        const QByteArray line = i % 4 == 0 ? QByteArray() : codeLine(i);
        crlf.before.push_back(line + '\r');
        crlf.after.push_back(line);
    }
    pairs.push_back(std::move(crlf));
    return pairs;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    constexpr int kRepeats = 5;
    std::printf("Line diff: median of %d runs; ours reads, splits and diffs in-process (peak memory of a cold run), "
                "git runs as a process.\n",
                kRepeats);
    for (const Pair& pair : makePairs()) {
        const QString before = dir.filePath("before.txt");
        const QString after = dir.filePath("after.txt");
        writeLines(before, pair.before);
        writeLines(after, pair.after);
        // Set again by every repeat; the value printed is the count of lines not kept.
        std::size_t changes = 0;
        // Reading and splitting are timed too, since git also has to read both files.
        const bench::Summary ours = bench::repeatHere(kRepeats, [&] {
            const QStringList a = readLines(before);
            const QStringList b = readLines(after);
            const std::vector<qm::MyersDiff::Line> shown = qm::MyersDiff::lines(a, b, qm::MyersDiff::diff(a, b));
            changes = std::size_t(std::count_if(shown.begin(), shown.end(), [](const qm::MyersDiff::Line& l) {
                return l.op != qm::MyersDiff::Op::keep;
            }));
        });
        // With --no-index git exits with 1 when the files differ, so that status is the normal
        // outcome for these pairs.
        const bench::Summary git = bench::repeatChild(
            kRepeats, {"git", "diff", "--no-index", "--diff-algorithm=myers", before.toStdString(), after.toStdString()});
        bench::report(pair.name, ours, "git diff --no-index", git);
        std::printf("%-44s (%zu changed lines)\n", "", changes);
    }
    return 0;
}
