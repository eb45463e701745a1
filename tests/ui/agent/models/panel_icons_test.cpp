/*
 * Gathers symbol names into one list, from the look functions called for several risk levels,
 * statuses and composer states and from the string literals in the panel's QML files, then
 * requires an SVG for each. Both folders are found through QM_SOURCE_DIR, so the test reads the
 * source tree and needs no running panel.
 */
#include "ui/agent/approval_look.h"
#include "ui/agent/panel_rules.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Every symbol the panel can show has its SVG in the icon folder: those the rules choose and
// those the QML files name.
TEST(PanelIconsTest, EverySymbolHasItsFile)
{
    QStringList symbols{QStringLiteral("checkmark"), QStringLiteral("xmark.circle"), QStringLiteral("progress.arc")};
    for (RiskLevel level : {RiskLevel::read, RiskLevel::write, RiskLevel::execute, RiskLevel::destructive})
        symbols << riskLook(level).symbol;
    for (ToolRowStatus status : {ToolRowStatus::succeeded, ToolRowStatus::failed})
        symbols << toolRowLook(status).symbol;
    for (AgentStatus::Kind kind : {AgentStatus::Kind::idle, AgentStatus::Kind::streaming})
        symbols << composerLook(kind, true, {}, true).sendSymbol;

    const QDir qml(QStringLiteral(QM_SOURCE_DIR "/src/ui/agent/qml"));
    // Capture 1 takes lower-case letters and dots from a plain literal, so symbol: "brain" adds
    // brain.
    const QRegularExpression named(QStringLiteral(R"re((?:\bsymbol|iconName): "([a-z.]+)")re"));
    for (const QString& file : qml.entryList({QStringLiteral("*.qml")})) {
        QFile source(qml.filePath(file));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        for (const auto& match : named.globalMatch(QString::fromUtf8(source.readAll())))
            symbols << match.captured(1);
    }
    // A wrong folder or pattern would add no names, and the final loop would still pass.
    EXPECT_TRUE(symbols.contains(QStringLiteral("brain"))) << "the views' symbols were found";
    symbols.removeDuplicates();
    for (const QString& symbol : symbols) {
        EXPECT_TRUE(QFile::exists(QStringLiteral(QM_SOURCE_DIR "/src/ui/icons/") + symbol + QStringLiteral(".svg")))
            << symbol.toStdString();
    }
}

} // namespace
} // namespace qm
