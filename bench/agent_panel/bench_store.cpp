/*
 * Makes synthetic conversations and writes them into a session store. A message depends only on
 * its position, so each run gets the same texts, sizes and images, and the counting functions can
 * tell by arithmetic what a conversation contains. fillStore first inserts the sessions through
 * SessionStore, closes it, then opens the same file as a plain database and adds the message rows
 * under the sessions' keys. That order matters, since each message row needs the key of a session
 * row that already exists.
 */
#include "bench_store.h"

#include "model/session_store.h"
#include "model/sqlite_db.h"
#include "model/stored_message.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>

#include <stdexcept>

namespace qm::bench {

namespace {

// Both intervals must stay multiples of 4, the length of one turn. Position 42 is 2 modulo 20 and
// so also 2 modulo 4, a tool result; position 200 is 0 modulo 4, a user question. Otherwise the
// tests in longConversationMessage would miss some positions and the counts below would be wrong.
constexpr int kLargeResultEvery = 20; // positions 2, 22, 42, ...
constexpr int kImageEvery = 200;      // positions 0, 200, 400, ...

QByteArray screenshotPng()
{
    QImage image(1280, 800, QImage::Format_RGB32);
    // The fixed seed gives the same picture in each run; the random colours keep the PNG from
    // shrinking to almost nothing, as flat bands would.
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = (y / 40) % 2 ? qRgb(30, 30, 38 + random.bounded(8)) : qRgb(200 + random.bounded(16), 200, 210);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString fileText(qsizetype size, int seed)
{
    QString text;
    text.reserve(size + 100);
    for (int line = 0; text.size() < size; ++line)
        text += QStringLiteral("%1: if (value_%2 > limit) { total += compute(value_%2, \"item\"); }\n").arg(line).arg(seed + line);
    // The loop stops after the line that passes `size`, so the surplus is cut to give exactly that
    // length.
    text.truncate(size);
    return text;
}

QString callId(int position)
{
    // Rounds down to the turn's first position and adds 1, so a call and its result share an id:
    // 41 and 42 both give call_41.
    return QStringLiteral("call_%1").arg(position - position % 4 + 1);
}

} // namespace

int largeResultsAmong(int count)
{
    // The first large result is at position 2, so 3 messages hold one, 22 still one and 23 two;
    // 2,000 messages give 1997 / 20 + 1 = 100.
    return count <= 2 ? 0 : (count - 3) / kLargeResultEvery + 1;
}

int imagesAmong(int count)
{
    // Position 0 already has an image, so 200 messages hold one and 201 two; 2,000 give 1999 / 200
    // + 1 = 10.
    return count <= 0 ? 0 : (count - 1) / kImageEvery + 1;
}

Message longConversationMessage(int position)
{
    // Drawn and encoded once, on the first call, and then shared by all the questions with an
    // image.
    static const QByteArray png = screenshotPng();
    switch (position % 4) {
    case 0:
        if (position % kImageEvery == 0)
            return Message::make(Role::user, content::UserInput{QStringLiteral("What is wrong in this screenshot (%1)?").arg(position), {png}});
        return Message::make(Role::user, content::Text{QStringLiteral("Question %1: please look at src/module_%1.cpp and fix the failing check.").arg(position)});
    case 1:
        return Message::make(Role::assistant,
                             content::Composite{QStringLiteral("I will read the file first (%1).").arg(position),
                                                QStringLiteral("The user asks about module %1; reading it shows the check.\n").repeated(6),
                                                {{callId(position), QStringLiteral("read_file"),
                                                  QStringLiteral(R"({"path":"src/module_%1.cpp"})").arg(position).toUtf8()}}});
    case 2: {
        const bool large = position % kLargeResultEvery == 2;
        // Each large result is 9 KiB longer than the one before: 100 KiB at position 2, 109 KiB at
        // 22, and 991 KiB at 1982, the last one among 2,000 messages.
        const qsizetype size = large ? 100 * 1024 + (position / kLargeResultEvery) * 9 * 1024 : 1500;
        return Message::make(Role::tool, content::ToolResultContent{{callId(position), false, fileText(size, position)}});
    }
    default:
        return Message::make(Role::assistant,
                             content::Text{QStringLiteral("The check in **module %1** compares the wrong value. "
                                                          "Change `limit` to `limit - 1`, then run the tests again.\n\n")
                                               .arg(position)
                                               .repeated(4)});
    }
}

StoreFigures fillStore(const QString& storePath, const QList<QMSession>& sessions, const std::function<int(int)>& count,
                       const std::function<Message(int, int)>& message)
{
    {
        // The inner block ends the store's life before the file is opened a second time below.
        auto opened = SessionStore::open(storePath);
        auto* store = std::get_if<std::unique_ptr<SessionStore>>(&opened);
        if (!store)
            throw std::runtime_error("cannot open the bench store");
        for (const QMSession& session : sessions)
            (*store)->insertSession(session);
    }
    StoreFigures figures;
    SqliteDb db = SqliteDb::open(storePath);
    SqliteTransaction transaction(db);
    for (int s = 0; s < sessions.size(); ++s) {
        SqliteStatement find(db, "SELECT pk FROM session WHERE id = ?");
        find.bind(1, sessions[s].id.toString(QUuid::WithoutBraces));
        find.step();
        const std::int64_t sessionPk = find.integer(0);
        const qint64 start = sessions[s].createdAt.toMSecsSinceEpoch();
        // `count` is asked again on each turn of the loop, so it must give the same answer for the
        // same session.
        for (int i = 0; i < count(s); ++i) {
            Message made = message(s, i);
            // Replaces the time the message was made with, so that the times rise with the
            // position: message 5 comes 5 s after the session's creation.
            made.timestamp = QDateTime::fromMSecsSinceEpoch(start + 1000LL * i);
            const QMMessage row = QMMessage::make(roleText(made.role), StoredMessageContent::fromMessage(made),
                                                  made.timestamp, made.tokenEstimate);
            SqliteStatement(db, "INSERT INTO message (id, session_pk, role, contentJSON, timestamp, tokenEstimate) "
                                "VALUES (?, ?, ?, ?, ?, ?)")
                .bind(1, row.id.toString(QUuid::WithoutBraces))
                .bind(2, sessionPk)
                .bind(3, row.role)
                .bind(4, row.contentJSON)
                .bind(5, row.timestamp.toMSecsSinceEpoch())
                .bind(6, row.tokenEstimate)
                .run();
            ++figures.messages;
            figures.contentBytes += row.contentJSON.size();
        }
    }
    transaction.commit();
    return figures;
}

} // namespace qm::bench
