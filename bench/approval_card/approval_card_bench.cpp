// Times an approval card for a write_file call with 30 MB of content: making the card and
// reading every role a card shows, ten times (as redraws do), against one JSON parse of the same
// arguments; and the GUI thread's longest stall from the card's making until its summary is in,
// against the same parse (which the GUI thread once made itself). Prints the median of five runs
// of each and their ratios.

#include "ui/agent/approval_list_model.h"

#include "../big_call_arguments.h"

#include <QCoreApplication>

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
    qm::ToolApprovalRequest request;
    request.call = qm::ToolCall{QStringLiteral("call-1"), QStringLiteral("write_file"), arguments};
    request.riskLevel = qm::RiskLevel::write;

    const double parseMs = qm::bench::jsonParseMs(arguments);
    const std::vector<int> roles{qm::ApprovalListModel::HasSummaryRole, qm::ApprovalListModel::SummaryRole,
                                 qm::ApprovalListModel::SummaryMoreLinesRole, qm::ApprovalListModel::FullSummaryRole};
    const double cardMs = medianMs([&] {
        request.id = QUuid::createUuid();
        qm::ApprovalListModel model;
        model.showRequests({request});
        for (int redraw = 0; redraw < kRedraws; ++redraw) {
            for (int role : roles)
                model.data(model.index(0), role);
        }
    });
    const qm::bench::StallFigures stall = qm::bench::medianStall([&] {
        request.id = QUuid::createUuid();
        qm::ApprovalListModel model;
        return qm::bench::guiStall([&] { model.showRequests({request}); },
                                   [&] { return !model.index(0).data(qm::ApprovalListModel::SummaryPendingRole).toBool(); });
    });
    std::printf("arguments: %.1f MB\n", double(arguments.size()) / (1024.0 * 1024.0));
    std::printf("one JSON parse (reference):                %8.1f ms\n", parseMs);
    std::printf("card made and %2d redraws of its roles:     %8.1f ms\n", kRedraws, cardMs);
    std::printf("longest GUI stall until its summary is in: %8.1f ms (summary in after %.1f ms)\n", stall.longestMs,
                stall.untilDoneMs);
    std::printf("ratio card / parse: %.2f\n", cardMs / parseMs);
    std::printf("ratio longest GUI stall / parse: %.3f\n", stall.longestMs / parseMs);
    return 0;
}
