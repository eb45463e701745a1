/*
 * Fills a SQLite session store with synthetic conversations, writing rows straight into the
 * session and message tables. The text builders and the screenshot painter produce content, the
 * row writer inserts it, and each session must be inserted before its messages because they refer
 * to the row number that insert yields. Short conversations go in first, then the long one, whose
 * messages are chosen by their index alone. Apart from the ids and the clock, the same shape gives
 * the same rows.
 */
#include "long_store.h"

#include "model/session_store.h"
#include "model/sqlite_db.h"
#include "model/stored_message.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <variant>

namespace qm::bench {

namespace {

// Session and message ids both pass through here, so both columns hold the same 36-character form.
QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

// A screenshot-like picture: a window frame, panels and lines of "text", numbered.
QByteArray screenshotPng(int number)
{
    // Drawing text needs a QGuiApplication to exist already, so callers create one first, even
    // with no display.
    QImage image(1600, 1000, QImage::Format_RGB32);
    image.fill(QColor(0x16, 0x16, 0x1c));
    QPainter painter(&image);
    painter.fillRect(0, 0, 1600, 40, QColor(0x2a, 0x2a, 0x33));
    painter.fillRect(0, 40, 300, 960, QColor(0x1e, 0x1e, 0x26));
    painter.setPen(QColor(0xd0, 0xd0, 0xd8));
    // The last line sits at 70 + 39 * 22 = 928, inside the 1000-pixel height. `number` appears in
    // every line, so pictures with different numbers differ.
    for (int line = 0; line < 40; ++line)
        painter.drawText(320, 70 + line * 22, QStringLiteral("%1: line %2 of a screenshot, some code = value(%3);")
                                                     .arg(number).arg(line).arg(line * number));
    // Painting has to be finished before the image is encoded.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// About `bytes` of a pasted source file.
QString pastedFile(qint64 bytes, int seed)
{
    QString text;
    text.reserve(bytes);
    // Stops at the first line that reaches the size, then the excess is cut, so the last line may
    // be partial. The text is plain ASCII, so a character count equals a UTF-8 byte count.
    for (int line = 0; text.size() < bytes; ++line)
        text += QStringLiteral("    result_%1 = compute(%2, \"value %3\"); // line %1\n").arg(line).arg(seed).arg(line % 97);
    text.truncate(bytes);
    return text;
}

// Keeps only a reference to the connection, which must outlive it.
class Writer {
public:
    explicit Writer(SqliteDb& db)
        : m_db(db)
    {
    }

    // Returns the new row's number, which message() takes as `sessionPk`; the UUID is not used for
    // that link.
    std::int64_t session(const QUuid& id, const QString& title, qint64 createdMs, qint64 updatedMs)
    {
        // The project path comes from the title's length, so "Session 0" to "Session 9" share
        // /tmp/project-31 and "Session 10" starts /tmp/project-32.
        SqliteStatement(m_db, "INSERT INTO session (id, projectPath, title, createdAt, updatedAt, modelID, backendID, "
                              "isArchived) VALUES (?, ?, ?, ?, ?, ?, ?, 0)")
            .bind(1, idText(id))
            .bind(2, QStringLiteral("/tmp/project-%1").arg(title.size()))
            .bind(3, title)
            .bind(4, std::int64_t(createdMs))
            .bind(5, std::int64_t(updatedMs))
            .bind(6, QStringLiteral("qwen/qwen3-coder"))
            .bind(7, QStringLiteral("manual"))
            .run();
        // Has to run on the same connection and before any other insert, since it reports that
        // connection's latest one.
        SqliteStatement last(m_db, "SELECT last_insert_rowid()");
        last.step();
        return last.integer(0);
    }

    void message(std::int64_t sessionPk, const QString& role, const StoredMessageContent& content, qint64 timeMs)
    {
        SqliteStatement(m_db, "INSERT INTO message (id, session_pk, role, contentJSON, timestamp, tokenEstimate) "
                              "VALUES (?, ?, ?, ?, ?, ?)")
            .bind(1, idText(QUuid::createUuid()))
            .bind(2, sessionPk)
            .bind(3, role)
            .bind(4, content.encode())
            .bind(5, std::int64_t(timeMs))
            .bind(6, std::optional<std::int64_t>())
            .run();
    }

private:
    SqliteDb& m_db;
};

StoredMessageContent textContent(const QString& text)
{
    StoredMessageContent content;
    content.text = text;
    return content;
}

// Message `i` of the long conversation: turns of a user message, a tool call with its result
// and an answer, with the huge pastes and the screenshots spread through it.
void writeLongMessage(Writer& writer, std::int64_t sessionPk, const LongStoreShape& shape, int i, qint64 timeMs)
{
    // Integer division gives the spacing: 20000 / 3 = 6666, so huge messages fall at 3333, 9999
    // and 16665, the middle of each stretch. A count of zero, or one above `longMessages`, gives 0
    // and turns the kind off.
    const int hugeEvery = shape.hugeMessages > 0 ? shape.longMessages / shape.hugeMessages : 0;
    const int shotEvery = shape.screenshots > 0 ? shape.longMessages / shape.screenshots : 0;
    if (hugeEvery > 0 && i % hugeEvery == hugeEvery / 2) {
        // Alternates by stretch: 3333 is a user paste, 9999 a tool result, 16665 a paste again.
        if ((i / hugeEvery) % 2 == 0) {
            writer.message(sessionPk, QStringLiteral("user"), textContent(pastedFile(shape.hugeBytes, i)), timeMs);
        } else {
            StoredMessageContent result;
            result.toolResult = StoredToolResult{QStringLiteral("call-%1").arg(i - 1), false, pastedFile(shape.hugeBytes, i)};
            writer.message(sessionPk, QStringLiteral("tool"), result, timeMs);
        }
        // A huge message takes the place of the ordinary one at this index, so the total stays at
        // `longMessages`.
        return;
    }
    // With 20000 / 200 = 100, screenshots land on 0, 100, 200 and so on. The huge check comes
    // first and wins if both match.
    if (shotEvery > 0 && i % shotEvery == 0) {
        StoredMessageContent input = textContent(QStringLiteral("Here is how it looks now (%1).").arg(i));
        input.imageData = QList<QByteArray>{screenshotPng(i)};
        writer.message(sessionPk, QStringLiteral("user"), input, timeMs);
        return;
    }
    // One turn spans four indexes: 4 asks, 5 calls the tool, 6 returns the result, 7 answers.
    switch (i % 4) {
    case 0:
        writer.message(sessionPk, QStringLiteral("user"),
                       textContent(QStringLiteral("Please look at src/file_%1.cpp and fix the warning.").arg(i)), timeMs);
        break;
    case 1: {
        StoredMessageContent call;
        call.text = QStringLiteral("I'll read the file first.");
        call.toolCalls = QList<StoredToolCall>{{QStringLiteral("call-%1").arg(i), QStringLiteral("read_file"),
                                                QStringLiteral("{\"path\":\"src/file_%1.cpp\"}").arg(i)}};
        writer.message(sessionPk, QStringLiteral("assistant"), call, timeMs);
        break;
    }
    case 2: {
        StoredMessageContent result;
        // The id must match the call written one index earlier: message 6 answers "call-5".
        result.toolResult = StoredToolResult{QStringLiteral("call-%1").arg(i - 1), false, pastedFile(3000, i)};
        writer.message(sessionPk, QStringLiteral("tool"), result, timeMs);
        break;
    }
    default:
        writer.message(sessionPk, QStringLiteral("assistant"),
                       textContent(QStringLiteral("The warning came from an unused variable on line %1; it is gone "
                                                  "now, and the build is clean.\n\n```cpp\nint value = %1;\n```")
                                       .arg(i)),
                       timeMs);
    }
}

} // namespace

LongStore writeLongStore(const QString& path, const LongStoreShape& shape)
{
    // The write-ahead log and shared-memory files go too, as a leftover log must not meet a new
    // database. Missing files are no error here.
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
    {
        // The scope closes this store again before the plain connection below opens the same file.
        auto opened = SessionStore::open(path);
        if (!std::holds_alternative<std::unique_ptr<SessionStore>>(opened))
            throw StoreError(std::get<StoreOpenFailure>(opened).reason);
    }
    SqliteDb db = SqliteDb::open(path);
    Writer writer(db);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    constexpr qint64 kDay = 24 * 3600 * 1000;
    LongStore written{path, QUuid::createUuid()};
    // A single commit spares SQLite a sync for each row; if anything throws before it, the rows
    // are not kept.
    SqliteTransaction transaction(db);
    for (int s = 0; s < shape.sessions; ++s) {
        const qint64 updated = now - qint64(s + 1) * kDay / 24; // one an hour back in time
        const std::int64_t pk = writer.session(QUuid::createUuid(), QStringLiteral("Session %1 · refactor the parser").arg(s),
                                               updated - 60000, updated);
        writer.message(pk, QStringLiteral("user"), textContent(QStringLiteral("Question %1").arg(s)), updated - 60000);
        writer.message(pk, QStringLiteral("assistant"), textContent(QStringLiteral("Answer %1").arg(s)), updated - 30000);
    }
    const qint64 start = now - 30 * kDay;
    // Updated at `now`, an hour later than the newest short conversation, so it comes first when
    // sorted by update time.
    const std::int64_t longPk = writer.session(written.longSession, QStringLiteral("The long conversation"), start, now);
    // Messages are one second apart: 20000 of them cover about 5.6 hours from a start 30 days ago,
    // so they all stay in the past.
    for (int i = 0; i < shape.longMessages; ++i)
        writeLongMessage(writer, longPk, shape, i, start + qint64(i) * 1000);
    transaction.commit();
    return written;
}

} // namespace qm::bench
