// The agent panel under load, in the real main window on the offscreen platform:
//
//   stream      20,000 small text chunks from the scripted server: the longest lateness of a
//               1 ms GUI-thread timer (against the idle GUI thread) and chunks per second
//               (against ServeBackend reading the same stream alone).
//   reply       a reply of 1 MB in 100,000 deltas: deltas per second and the longest stall per
//               quarter of the reply, the last quarter against the first.
//   bubble      a reply that goes on streaming with 1 MB in the streaming bubble: frame time and
//               items in the window, against its first deltas.
//   resume      a stored session of 2,000 messages with results of 100 KB-1 MB and screenshots:
//               time to the first frame that shows it (against reading the same rows, and
//               reading and decoding them), the GUI-thread stall, and memory.
//   transcript  scrolling page by page and appending rows, 3,000 messages against 100.
//   sessions    the resume menu's entries over 500 stored sessions (against reading the rows).
//   draw        finished replies: 3,000 blocks and one reply of 1 MB against a short conversation,
//               items in the window and frame time while scrolled through.
//
// `bench_agent_panel store FOLDER [MODEL]` only writes FOLDER/Quillmoor/sessions.store with the
// resume part's session (on MODEL, default "bench-coder") and 40 short ones, for looking at the
// window by hand with XDG_DATA_HOME=FOLDER.
//
// Run without arguments for all; each runs in its own process so peak memory is its own. The
// stores are made in temporary folders (under /tmp) and removed at the end.
#include "bench_parts.h"

#include "app/app_qml.h"

#include <QApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdio>
#include <functional>
#include <map>

int main(int argc, char** argv)
{
    using namespace qm::bench;
    const std::map<QString, std::function<int()>> parts{{QStringLiteral("stream"), runStream},
                                                        {QStringLiteral("reply"), runReply},
                                                        {QStringLiteral("bubble"), runBubble},
                                                        {QStringLiteral("resume"), runResume},
                                                        {QStringLiteral("transcript"), runTranscript},
                                                        {QStringLiteral("sessions"), runSessions},
                                                        {QStringLiteral("draw"), runDraw}};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == u"store" && argc > 2) {
        QCoreApplication app(argc, argv);
        return writeLookStore(QString::fromLocal8Bit(argv[2]),
                              argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("bench-coder"));
    }
    if (mode.isEmpty()) {
        QCoreApplication parent(argc, argv);
        int status = 0;
        for (const char* part : {"stream", "reply", "bubble", "resume", "transcript", "sessions", "draw"}) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QString::fromLocal8Bit(argv[0]), {QString::fromLatin1(part)});
            child.waitForFinished(-1);
            status = std::max(status, child.exitCode());
        }
        return status;
    }
    const auto part = parts.find(mode);
    if (part == parts.end()) {
        std::fprintf(stderr, "usage: bench_agent_panel [stream|reply|bubble|resume|transcript|sessions|draw]\n");
        return 2;
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    qm::registerAppQmlTypes();
    return part->second();
}
