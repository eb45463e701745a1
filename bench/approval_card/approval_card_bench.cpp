// Times an approval card for a write_file call with 30 MB of content: making the card and
// reading every role a card shows, ten times (as redraws do), against one JSON parse of the same
// arguments. Prints the median of five runs of each and their ratio.

#include "ui/agent/approval_list_model.h"

#include "../big_call_arguments.h"

#include <QCoreApplication>
#include <QJsonDocument>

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

    const double parseMs = medianMs([&] {
        const QJsonDocument document = QJsonDocument::fromJson(arguments);
        if (!document.isObject())
            std::abort();
    });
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
    std::printf("arguments: %.1f MB\n", double(arguments.size()) / (1024.0 * 1024.0));
    std::printf("one JSON parse (reference):            %8.1f ms\n", parseMs);
    std::printf("card made and %2d redraws of its roles: %8.1f ms\n", kRedraws, cardMs);
    std::printf("ratio card / parse: %.2f\n", cardMs / parseMs);
    return 0;
}
