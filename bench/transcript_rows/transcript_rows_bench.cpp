// Times a transcript row whose write_file call carries 30 MB of content: the row added to a
// session's transcript and its tool rows read ten times (as redraws do), against one JSON parse
// of the same arguments; and the GUI thread's longest stall from the row's coming until its
// summary is in, against the same parse (which the GUI thread once made itself). Prints the
// median of five runs of each and their ratios.

#include "agent/agent_session.h"
#include "backends/make_backend.h"
#include "ui/agent/message_images.h"
#include "ui/agent/transcript_view_model.h"

#include "../big_call_arguments.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr int kRedraws = 10;

} // namespace

int main(int argc, char** argv)
{
    using qm::bench::medianMs;
    using qm::bench::writeFileArguments;
    QCoreApplication app(argc, argv);
    const QByteArray arguments = writeFileArguments(30 * 1024 * 1024);
    QTemporaryDir project;
    qm::ModelInfo model;
    model.huggingFaceRepo = model.displayName = QStringLiteral("bench-coder");
    // Never contacted: nothing is sent.
    const auto backend = qm::makeBackend(
        qm::DiscoveredBackend::make(qm::DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), 9, true),
        std::nullopt);

    const double parseMs = qm::bench::jsonParseMs(arguments);
    const double rowMs = medianMs([&] {
        qm::AgentSession session(backend, model, project.path(), qm::AppSettings{}, nullptr, std::nullopt);
        qm::TranscriptViewModel transcript(std::make_shared<qm::MessageImageStore>());
        transcript.setSession(&session);
        session.transcript()->append(qm::Message::make(
            qm::Role::assistant,
            qm::content::ToolCalls{{{QStringLiteral("call-1"), QStringLiteral("write_file"), arguments}}}));
        for (int redraw = 0; redraw < kRedraws; ++redraw) {
            if (transcript.data(transcript.index(0), qm::TranscriptViewModel::ToolRowsRole).toList().size() != 1)
                std::abort();
        }
    });
    const qm::bench::StallFigures stall = qm::bench::medianStall([&] {
        qm::AgentSession session(backend, model, project.path(), qm::AppSettings{}, nullptr, std::nullopt);
        qm::TranscriptViewModel transcript(std::make_shared<qm::MessageImageStore>());
        transcript.setSession(&session);
        const auto path = [&] {
            return transcript.data(transcript.index(0), qm::TranscriptViewModel::ToolRowsRole)
                .toList()
                .value(0)
                .toMap()
                .value(QStringLiteral("path"))
                .toString();
        };
        return qm::bench::guiStall(
            [&] {
                session.transcript()->append(qm::Message::make(
                    qm::Role::assistant,
                    qm::content::ToolCalls{{{QStringLiteral("call-1"), QStringLiteral("write_file"), arguments}}}));
            },
            [&] { return !path().isEmpty(); });
    });
    std::printf("arguments: %.1f MB\n", double(arguments.size()) / (1024.0 * 1024.0));
    std::printf("one JSON parse (reference):              %8.1f ms\n", parseMs);
    std::printf("row added and %2d redraws of its tools:    %8.1f ms\n", kRedraws, rowMs);
    std::printf("longest GUI stall until its path is in:  %8.1f ms (path in after %.1f ms)\n", stall.longestMs,
                stall.untilDoneMs);
    std::printf("ratio row / parse: %.2f\n", rowMs / parseMs);
    std::printf("ratio longest GUI stall / parse: %.3f\n", stall.longestMs / parseMs);
    return 0;
}
