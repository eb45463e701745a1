#pragma once

#include "agent/agent_session.h"
#include "agent/loop_fixture.h"
#include "model/session_store.h"
#include "model/sqlite_db.h"

#include <QAbstractItemModelTester>
#include <QDeadlineTimer>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qmtest {

using namespace std::chrono_literals;

// Serves the GUI thread's events until `done` holds or the time is up; returns whether it held.
// The default limit only guards against a hang: a run that checks a page in the web view can take
// tens of seconds on a loaded machine.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s)
{
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Serves the GUI thread's events for a while.
inline void serveEvents(std::chrono::milliseconds span)
{
    waitUntil([] { return false; }, span);
}

// A model backend whose replies arrive over time: each step of a reply follows the previous one
// after the step's delay, from a thread of the backend's own. A reply may also stay open without
// an end until the run is stopped.
class TricklingBackend final : public ModelBackend {
public:
    struct Timed {
        std::chrono::milliseconds delay{0};
        Step step;
    };

    TricklingBackend(QString id, QList<QList<Timed>> replies)
        : m_id(std::move(id))
        , m_replies(std::move(replies))
    {
    }
    ~TricklingBackend() override
    {
        m_stopping = true;
        for (std::thread& producer : m_producers)
            producer.join();
    }

    QString id() const override { return m_id; }
    QString displayName() const override { return m_id; }
    bool supportsNativeToolCalling() const override { return true; }
    QFuture<QList<ModelInfo>> listModels() override { return {}; }
    QFuture<bool> isAvailable() override { return {}; }

    ChunkStream stream(const QList<Message>&, const QList<AnyToolDefinition>&, const GenerationConfig&) override
    {
        QList<Timed> reply = m_replies.isEmpty() ? QList<Timed>{{0ms, Step::text(QStringLiteral("(end)"))}, {0ms, Step::done()}}
                                                 : m_replies.takeFirst();
        auto [channel, reader] = makeChannel<StreamChunk>();
        m_producers.emplace_back([this, channel = channel, reply] {
            for (const Timed& timed : reply) {
                const auto until = std::chrono::steady_clock::now() + timed.delay;
                while (std::chrono::steady_clock::now() < until) {
                    if (m_stopping || channel->isClosedByReader())
                        return;
                    std::this_thread::sleep_for(5ms);
                }
                if (timed.step.kind == Step::Kind::stall) {
                    while (!m_stopping && !channel->isClosedByReader())
                        std::this_thread::sleep_for(5ms);
                    return;
                }
                channel->send(timed.step.chunk);
            }
            channel->finish();
        });
        return std::move(reader);
    }

private:
    QString m_id;
    QList<QList<Timed>> m_replies; // worker thread only (one run at a time)
    std::vector<std::thread> m_producers;
    std::atomic<bool> m_stopping = false;
};

inline ModelInfo testModel(const QString& repo, const QString& name, std::int64_t contextLength = 32768)
{
    ModelInfo model;
    model.huggingFaceRepo = repo;
    model.displayName = name;
    model.contextLength = contextLength;
    return model;
}

// A session over a real store file in a temporary folder and a project folder.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override { openStore(); }

    void openStore()
    {
        auto opened = SessionStore::open(storePath());
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SessionStore>>(opened));
        store = std::move(std::get<std::unique_ptr<SessionStore>>(opened));
    }

    std::unique_ptr<AgentSession> makeSession(std::shared_ptr<ModelBackend> backend, std::optional<QMSession> resume = {},
                                              AgentSessionOptions options = {})
    {
        auto made = std::make_unique<AgentSession>(std::move(backend), model, project.path(), AppSettings{}, store.get(),
                                                   std::move(resume), std::move(options));
        modelTester = std::make_unique<QAbstractItemModelTester>(made->transcript(),
                                                                 QAbstractItemModelTester::FailureReportingMode::Fatal);
        return made;
    }

    // A stored conversation of `turns` questions ("question N") and answers ("answer N " and
    // `answerChars` letters).
    QMSession storeConversation(int turns, qsizetype answerChars = 40)
    {
        QMSession session = QMSession::make(project.path(), model.huggingFaceRepo, QStringLiteral("scripted"));
        store->insertSession(session);
        const QDateTime start = QDateTime::currentDateTime().addSecs(-10 * turns);
        for (int i = 0; i < turns; ++i) {
            const Message question = Message::make(Role::user, content::Text{QStringLiteral("question %1").arg(i)});
            const Message answer = Message::make(
                Role::assistant, content::Text{QStringLiteral("answer %1 ").arg(i) + QString(answerChars, u'a')});
            store->appendMessage(session.id, QMMessage::make(QStringLiteral("user"),
                                                             StoredMessageContent::fromMessage(question),
                                                             start.addSecs(2 * i), {}));
            store->appendMessage(session.id, QMMessage::make(QStringLiteral("assistant"),
                                                             StoredMessageContent::fromMessage(answer),
                                                             start.addSecs(2 * i + 1), {}));
        }
        return session;
    }

    // Waits until the session has ended its run (idle or error, no longer busy).
    static bool waitForRunEnd(const AgentSession& session)
    {
        return waitUntil([&] {
            return !session.isBusy() && (session.status().kind == AgentStatus::Kind::idle
                                         || session.status().kind == AgentStatus::Kind::error);
        });
    }

    // The stored rows of a session, as messages.
    QList<Message> storedMessages(const QUuid& id) const
    {
        QList<Message> out;
        for (const QMMessage& row : store->messages(id)) {
            if (auto message = row.toMessage())
                out << *message;
        }
        return out;
    }

    // Decides each approval as a click would (after the report has returned): write_file calls
    // are approved, every other call is denied with the note "not now".
    void decideApprovals(AgentSession& session)
    {
        QObject::connect(&session, &AgentSession::pendingApprovalsChanged, &session, [&session, this] {
            for (const ToolApprovalRequest& request : session.pendingApprovals()) {
                if (decided.contains(request.id))
                    continue;
                decided << request.id;
                QTimer::singleShot(0, &session, [&session, request] {
                    if (request.call.name == u"write_file")
                        session.approve(request);
                    else
                        session.deny(request, QStringLiteral("not now"));
                });
            }
        });
    }

    QString storePath() const { return storeDir.filePath(QStringLiteral("sessions.store")); }

    // Another connection, on a thread of its own, holds the store's write lock for `hold`.
    // Returns once the lock is taken.
    std::thread holdLockFor(std::chrono::milliseconds hold)
    {
        std::atomic<bool> locked = false;
        std::thread holder([this, hold, &locked] {
            SqliteDb other = SqliteDb::open(storePath());
            other.exec("BEGIN IMMEDIATE");
            locked = true;
            std::this_thread::sleep_for(hold);
            other.exec("COMMIT");
        });
        while (!locked)
            std::this_thread::yield();
        return holder;
    }

    TempDir project;
    TempDir storeDir;
    QSet<QUuid> decided;
    ModelInfo model = testModel(QStringLiteral("org/coder-7b"), QStringLiteral("Coder 7B"));
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<QAbstractItemModelTester> modelTester;
};

// The user-visible text of a transcript row, or the name of its single tool call.
inline QString rowText(const Message& message)
{
    if (const auto* calls = std::get_if<content::ToolCalls>(&message.content))
        return calls->calls.isEmpty() ? QString() : QStringLiteral("call:") + calls->calls.first().name;
    if (const auto* notice = std::get_if<content::Notice>(&message.content))
        return QStringLiteral("notice:") + notice->text;
    if (const auto* input = std::get_if<content::UserInput>(&message.content))
        return input->text;
    return textOf(message);
}

// The role and visible text of every message, for comparing conversations.
inline QStringList shape(const QList<Message>& messages)
{
    QStringList out;
    for (const Message& message : messages)
        out << roleText(message.role) + u'|' + rowText(message);
    return out;
}

} // namespace qmtest
