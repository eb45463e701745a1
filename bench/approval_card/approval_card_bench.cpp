// Times an approval card for a write_file call with 30 MB of content: making the card and
// reading every role a card shows, ten times (as redraws do), against one JSON parse of the same
// arguments. Prints the median of five runs of each and their ratio.

#include "ui/agent/approval_list_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRuns = 5;
constexpr int kRedraws = 10;

QByteArray writeFileArguments(qsizetype contentBytes)
{
    QString content;
    content.reserve(contentBytes);
    while (content.size() < contentBytes)
        content += QStringLiteral("    let value = compute(42, \"text for a line\") // comment\n");
    return QJsonDocument(QJsonObject{{"path", "src/generated/big.txt"}, {"content", content}})
        .toJson(QJsonDocument::Compact);
}

template <typename Work>
double medianMs(Work work)
{
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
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
