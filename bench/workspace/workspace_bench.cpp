// Opens a generated project of 50,000 files in the sidebar, types a search, and opens a 20 MB
// file in the code view, measuring the time to the first tree and the longest stall of the GUI
// thread meanwhile. References measured in the same run: `find` over the same folder, and the
// plain way of showing a file (read on the GUI thread into one text item) on a tenth of the file.
#include "ui/qml_registration.h"
#include "ui/workspace/code_view_model.h"
#include "ui/workspace/sidebar_model.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

using namespace qm;

// The longest gap between two turns of the GUI thread's event loop while it runs.
class StallMeter {
public:
    // The event loop is measured from inside. A 1 ms timer should fire on nearly every turn, and
    // each firing reads and restarts the clock, so anything that blocks the thread shows up as one
    // long gap between two firings. Ticks 2, 3 and 80 ms apart leave 80 in m_longest.
    StallMeter()
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.restart());
        });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_timer.start();
    }
    // The gap still open at this moment counts too. With 12 ms as the longest gap so far and 40 ms
    // since the last tick, the result is 40, so a stall just before stop() is not lost.
    qint64 stop()
    {
        m_timer.stop();
        return std::max(m_longest, m_clock.elapsed());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

// Serves events until `done` holds; milliseconds taken, or -1 after `limitMs`.
qint64 serveUntil(const std::function<bool()>& done, qint64 limitMs = 120000)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before any event is served, so one that already holds returns at
    // once. The limit is tested only between turns, so a single long handler can run past it.
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return -1;
        // This call returns when no event is pending and does not sleep, so the loop polls. The
        // StallMeter timer is served from here as well.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return clock.elapsed();
}

// The wait goes through serveUntil, so its default limit of 120,000 ms also caps this one. Events
// keep running meanwhile, which a plain sleep would prevent.
void serveFor(qint64 ms)
{
    QElapsedTimer clock;
    clock.start();
    serveUntil([&] { return clock.elapsed() >= ms; });
}

// The figure is wall-clock time and includes starting the process. Output goes to the null device
// so that reading it adds nothing. The wait has no time limit and serves no GUI events, so a
// running StallMeter would count it as a stall.
qint64 timeProcess(const QString& program, const QStringList& args)
{
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, args);
    process.waitForFinished(-1);
    return clock.elapsed();
}

QString loadText()
{
    QProcess uptime;
    uptime.start(QStringLiteral("uptime"));
    uptime.waitForFinished();
    return QString::fromUtf8(uptime.readAllStandardOutput()).trimmed();
}

// parts x groups folders of `files` files each (50 x 10 x 100: 50,000 files in 550 folders).
struct ProjectShape {
    int parts = 50;
    int groups = 10;
    int files = 100;
    int fileCount() const { return parts * groups * files; }
};

void makeProject(const QString& root, ProjectShape shape)
{
    // The marker is written after the last file, so a project left half built by an interrupted
    // run has none and is built again. It does not record the shape: a finished project is kept
    // even when other counts are asked for.
    if (QFile::exists(root + QStringLiteral("/.complete")))
        return;
    // Everything under the root is deleted here, so the root must be a folder that belongs to the
    // benchmark alone.
    QDir(root).removeRecursively();
    for (int a = 0; a < shape.parts; ++a) {
        for (int b = 0; b < shape.groups; ++b) {
            const QString folder = QStringLiteral("%1/part_%2/group_%3").arg(root).arg(a).arg(b);
            QDir().mkpath(folder);
            for (int c = 0; c < shape.files; ++c) {
                // The name repeats the part and group numbers, which lets a query narrow down step
                // by step: "file_42_7" matches the 100 files of part 42, group 7.
                QFile file(QStringLiteral("%1/file_%2_%3_%4.txt").arg(folder).arg(a).arg(b).arg(c));
                file.open(QIODevice::WriteOnly);
            }
        }
    }
    QFile(root + QStringLiteral("/.complete")).open(QIODevice::WriteOnly);
}

void makeLargeFile(const QString& path, qint64 bytes,
                   const QByteArray& line = "    let value = compute(input, index) + offset; // a line of a large generated file\n")
{
    // The size alone decides whether the file is reused, so a different `line` with the same byte
    // count keeps the old content.
    if (QFileInfo(path).size() == bytes)
        return;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    qint64 written = 0;
    while (written + line.size() <= bytes)
        written += file.write(line);
    // Whole lines are written while they fit and the rest is filled with 'x', so the size is exact
    // and the check above succeeds next time. The default line has 84 bytes: 20,971,520 bytes take
    // 249,660 lines and 80 bytes of filling.
    file.write(QByteArray(bytes - written, 'x'));
}

// Takes a copy because it sorts. The list must not be empty. Three values give the second
// smallest, nine the fifth; an even count gives the upper of the two middle values.
double median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return double(values[values.size() / 2]);
}

void benchTree(QQmlEngine& engine, const QString& root, int fileCount)
{
    std::vector<qint64> shown, stalls, closes;
    for (int run = 0; run < 3; ++run) {
        // The model is declared before the view, so the view that shows it is destroyed first.
        // Both are new in each run; only the engine is shared.
        SidebarModel sidebar;
        QQuickView view(&engine, nullptr);
        view.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(sidebar.tree())}});
        view.setSource(QUrl(QStringLiteral("qrc:/qml/FileTreeList.qml")));
        view.resize(260, 900);
        view.show();
        // Loading the QML and showing the window end before the clock starts, so they are not part
        // of the tree's time.
        serveUntil([&] { return view.isExposed(); });
        sidebar.setProjectPath(QString());
        int frames = 0;
        QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { ++frames; });
        StallMeter stall;
        stall.start();
        QElapsedTimer clock;
        clock.start();
        sidebar.setProjectPath(root);
        serveUntil([&] { return sidebar.mainArea() == SidebarModel::MainArea::Tree; });
        // The model reaching the Tree state does not mean anything was drawn. Counting from here
        // and waiting for one more swapped frame puts the drawing into the measured time.
        const int framesBefore = frames;
        serveUntil([&] { return frames > framesBefore; });
        shown.push_back(clock.elapsed());
        stalls.push_back(stall.stop());
        // Another project replaces this one: the old tree and its watches go on the GUI thread.
        clock.restart();
        sidebar.setProjectPath(root + QStringLiteral("/part_0"));
        // Only the call itself is timed; loading the new project is waited for afterwards, outside
        // the figure.
        closes.push_back(clock.elapsed());
        serveUntil([&] { return sidebar.mainArea() == SidebarModel::MainArea::Tree; });
    }
    const qint64 find = timeProcess(QStringLiteral("find"), {root});
    std::printf("tree of %d files: first tree shown %.0f ms (median of 3), longest GUI stall %.0f ms, "
                "switching to another project %.0f ms; find over the same folder %lld ms; ratio %.2f; "
                "stall / 50 ms target %.2f\n",
                fileCount, median(shown), median(stalls), median(closes), static_cast<long long>(find),
                median(shown) / std::max<qint64>(find, 1), median(stalls) / 50.0);
}

void benchSearch(const QString& root)
{
    SidebarModel sidebar;
    sidebar.setProjectPath(QString());
    sidebar.setProjectPath(root);
    serveUntil([&] { return sidebar.mainArea() == SidebarModel::MainArea::Tree; });
    const QStringList typed = {"f", "fi", "fil", "file", "file_", "file_4", "file_42", "file_42_", "file_42_7"};
    StallMeter stall;
    stall.start();
    std::vector<qint64> latencies;
    for (const QString& query : typed) {
        QElapsedTimer clock;
        clock.start();
        bool arrived = false;
        // Connected before the query is set, so a reset sent during setQuery() is not missed.
        QMetaObject::Connection connection =
            QObject::connect(sidebar.hits(), &QAbstractItemModel::modelReset, [&] { arrived = true; });
        sidebar.setQuery(query);
        serveUntil([&] { return arrived; });
        // The lambda refers to `arrived`, which ends with this iteration, so the connection must
        // end first.
        QObject::disconnect(connection);
        latencies.push_back(clock.elapsed());
    }
    // The meter stops before `find` runs, because waiting for that process blocks this thread.
    const qint64 longest = stall.stop();
    const qint64 find = timeProcess(QStringLiteral("find"), {root, QStringLiteral("-iname"), QStringLiteral("*file_42_7*")});
    std::printf("search as you type (%lld keystrokes): latency per keystroke median %.0f ms, worst %lld ms, "
                "longest GUI stall %lld ms; find -iname %lld ms; ratio median/find %.2f\n",
                static_cast<long long>(typed.size()), median(latencies),
                static_cast<long long>(*std::max_element(latencies.begin(), latencies.end())),
                static_cast<long long>(longest), static_cast<long long>(find),
                median(latencies) / std::max<qint64>(find, 1));
}

// Opens the file in the code view and scrolls to its end; the longest stall meanwhile.
qint64 openLargeFile(QQmlEngine& engine, const QString& path)
{
    CodeViewModel model;
    QQuickView view(&engine, nullptr);
    view.setInitialProperties({{QStringLiteral("blocks"), QVariant::fromValue(model.blocks())}});
    view.setSource(QUrl(QStringLiteral("qrc:/qml/CodeText.qml")));
    view.resize(900, 900);
    view.show();
    serveUntil([&] { return view.isExposed(); });
    StallMeter stall;
    stall.start();
    model.setUrl(QUrl::fromLocalFile(path));
    serveUntil([&] { return !model.isLoading(); });
    serveFor(200);
    QQuickItem* list = view.rootObject();
    // Jumps to the end in one step, which makes the view build the last lines at once. The wait
    // that follows lets that work reach the meter.
    list->setProperty("contentY", list->property("contentHeight").toDouble());
    serveFor(300);
    return stall.stop();
}

// The plain way: the whole file read on the GUI thread into one text item.
qint64 openPlainly(QQmlEngine& engine, const QString& path)
{
    QQuickView view(&engine, nullptr);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nFlickable { TextEdit { id: t; objectName: \"t\"; readOnly: true; textFormat: TextEdit.PlainText } }",
                      QUrl());
    // setParentItem() sets only the visual parent, so this pointer keeps ownership. It is declared
    // after the view and frees the item before the view goes.
    std::unique_ptr<QObject> root(component.create());
    auto* item = qobject_cast<QQuickItem*>(root.get());
    item->setParentItem(view.contentItem());
    item->setSize(QSizeF(900, 900));
    view.resize(900, 900);
    view.show();
    serveUntil([&] { return view.isExposed(); });
    StallMeter stall;
    stall.start();
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    // Reading, decoding and setting the text happen without returning to the event loop, so the
    // meter sees them as one gap.
    item->findChild<QObject*>(QStringLiteral("t"))->setProperty("text", QString::fromUtf8(file.readAll()));
    serveFor(300);
    return stall.stop();
}

} // namespace

int main(int argc, char** argv)
{
    // Must be set before the application object is created, which reads it. A value already in the
    // environment wins, so the benchmark can also run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Has to come before the first window is created. Software rendering needs no GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    qm::registerUiQmlTypes();
    QQmlEngine engine;

    const QString base = QStringLiteral("/tmp/qm-bench-workspace");
    const QString project = base + QStringLiteral("/project");
    makeProject(project, ProjectShape{});
    // Many folders: 300,000 files in 30,300 folders, every one of them watched.
    const QString wide = base + QStringLiteral("/wide-project");
    const ProjectShape wideShape{300, 100, 10};
    makeProject(wide, wideShape);
    const QString large = base + QStringLiteral("/large.txt");
    const QString tenth = base + QStringLiteral("/tenth.txt");
    makeLargeFile(large, qint64(20) << 20);
    makeLargeFile(tenth, qint64(2) << 20);
    // 2,000,000 lines of one character: under the code view's cut, so every line is shown.
    const QString manyLines = base + QStringLiteral("/many-lines.txt");
    // Two bytes a line divide 4,000,000 evenly, so no filling is added and there are exactly
    // 2,000,000 lines.
    makeLargeFile(manyLines, 4'000'000, "x\n");
    // A minified file: 50 MB without a line break.
    const QString oneLine = base + QStringLiteral("/one-line.js");
    makeLargeFile(oneLine, qint64(50) << 20, "var a=1;");

    std::printf("load: %s\n", qPrintable(loadText()));
    benchTree(engine, project, ProjectShape{}.fileCount());
    benchTree(engine, wide, wideShape.fileCount());
    benchSearch(project);
    const qint64 ours = openLargeFile(engine, large);
    const qint64 plain = openPlainly(engine, tenth);
    const qint64 lines = openLargeFile(engine, manyLines);
    const qint64 minified = openLargeFile(engine, oneLine);
    // The plain item loads a tenth of the bytes, so a ratio of 1.000 means equal stalls for a file
    // ten times as large. A divisor of at least 1 avoids dividing by zero.
    std::printf("20 MB file in the code view (shows the first 4 MB): longest GUI stall %lld ms; plain text item "
                "with 2 MB read on the GUI thread %lld ms; ratio %.3f; stall / 50 ms target %.2f\n",
                static_cast<long long>(ours), static_cast<long long>(plain), double(ours) / std::max<qint64>(plain, 1),
                ours / 50.0);
    std::printf("2,000,000 lines in the code view: longest GUI stall %lld ms; ratio to the plain text item %.3f\n",
                static_cast<long long>(lines), double(lines) / std::max<qint64>(plain, 1));
    std::printf("50 MB on one line in the code view: longest GUI stall %lld ms; ratio to the plain text item %.3f\n",
                static_cast<long long>(minified), double(minified) / std::max<qint64>(plain, 1));
    std::printf("load: %s\n", qPrintable(loadText()));
    // The targets are only printed: a missed one does not change the exit code.
    return 0;
}
