#include "content_fixtures.h"
#include "model/stored_history.h"
#include "model/stored_message.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

QMMessage row(const QString& role, const Message& message)
{
    return QMMessage::make(role, StoredMessageContent::fromMessage(message), message.timestamp, message.tokenEstimate);
}

// A history long enough to be decoded on several threads gives the same messages in the same
// order as decoding it row by row, with the rows that do not convert left out wherever they are.
TEST(StoredHistoryTest, DecodesLikeRowByRowInOrderAndLeavesOutBadRows)
{
    const QDateTime base = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    QList<QMMessage> rows;
    for (int i = 0; i < 1000; ++i) {
        Message message = Message::make(Role::user, content::Text{QStringLiteral("message %1").arg(i)});
        message.timestamp = base.addSecs(i);
        switch (i % 7) {
        case 1:
            message = Message::make(Role::tool, content::ToolResultContent{{QStringLiteral("c%1").arg(i), i % 2 == 0,
                                                                            QString(i * 50, u'x')}});
            break;
        case 2:
            message = Message::make(Role::assistant, content::Composite{QStringLiteral("text"), QStringLiteral("why"),
                                                                        {qmtest::readCall()}});
            break;
        case 3:
            rows << row(QStringLiteral("robot"), message); // an unknown role
            continue;
        case 4:
            rows << row(QStringLiteral("user"), message);
            rows.last().contentJSON = "{\"text\": ";      // damaged content
            continue;
        default:
            break;
        }
        message.tokenEstimate = i;
        rows << row(roleText(message.role), message);
    }
    QList<Message> expected;
    for (const QMMessage& each : rows) {
        if (auto message = each.toMessage())
            expected << *message;
    }

    const QList<Message> decoded = toMessages(rows);
    ASSERT_EQ(decoded.size(), expected.size());
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decoded[i].role, expected[i].role);
        EXPECT_EQ(decoded[i].content, expected[i].content) << qmtest::describe(decoded[i].content);
        EXPECT_EQ(decoded[i].timestamp, expected[i].timestamp);
        EXPECT_EQ(decoded[i].tokenEstimate, expected[i].tokenEstimate);
    }
    EXPECT_TRUE(toMessages({}).isEmpty());
    // The caller's rows are its own: decoding a shared list leaves them whole.
    EXPECT_FALSE(rows.first().contentJSON.isEmpty());
}

} // namespace
} // namespace qm
