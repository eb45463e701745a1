#pragma once

#include "backends/model_backend.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace qm::test {

// One chunk as short text, so sequences compare and print readably.
inline QString describe(const StreamChunk& chunk)
{
    struct Describe {
        QString operator()(const chunk::Text& c) const { return "text:" + c.text; }
        QString operator()(const chunk::Reasoning& c) const { return "reasoning:" + c.text; }
        QString operator()(const chunk::ToolCallDelta& c) const
        {
            const PartialToolCall& d = c.delta;
            return QStringLiteral("tool:%1|%2|%3|%4")
                .arg(d.index)
                .arg(d.id.value_or("<none>"), d.name.value_or("<none>"), d.argumentsDelta.value_or("<none>"));
        }
        QString operator()(const chunk::Usage& c) const
        {
            return QStringLiteral("usage:%1/%2").arg(c.promptTokens).arg(c.completionTokens);
        }
        QString operator()(const chunk::Progress&) const { return QStringLiteral("progress"); }
        QString operator()(const chunk::Done&) const { return QStringLiteral("done"); }
    };
    return std::visit(Describe{}, chunk);
}

// Cancels a token after a while unless released first, so a broken stream cannot hang a test.
class Deadline final {
public:
    explicit Deadline(std::chrono::seconds limit = std::chrono::seconds(20))
        : m_thread([this, limit] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, limit, [this] { return m_released; }))
                m_token.cancel();
        })
    {
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    const CancellationToken& token() const { return m_token; }

private:
    CancellationToken m_token;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_released = false;
    std::thread m_thread;
};

// Everything a stream delivered, and the error it ended with.
struct Collected {
    QStringList chunks;
    std::exception_ptr error;

    template<class Error>
    const Error* errorAs() const
    {
        if (!error)
            return nullptr;
        try {
            std::rethrow_exception(error);
        } catch (const Error& e) {
            return &e; // owned by `error`
        } catch (...) {
            return nullptr;
        }
    }
};

// Reads a stream to its end. The guard against a hang is far above what a flood of tens of
// megabytes takes on a loaded machine, where it ends with the limit it runs past.
inline Collected collect(ChunkStream& stream)
{
    Deadline deadline(std::chrono::minutes(3));
    Collected collected;
    try {
        while (auto chunk = stream.next(deadline.token()))
            collected.chunks << describe(*chunk);
    } catch (...) {
        collected.error = std::current_exception();
    }
    return collected;
}

// Gathers the Qt messages of every thread while it lives (one at a time).
class QtMessages final {
public:
    QtMessages()
    {
        {
            std::lock_guard lock(s_mutex);
            s_messages.clear();
        }
        s_previous = qInstallMessageHandler(&QtMessages::handle);
    }
    ~QtMessages() { qInstallMessageHandler(s_previous); }
    QtMessages(const QtMessages&) = delete;
    QtMessages& operator=(const QtMessages&) = delete;

    // The messages so far that contain `text`.
    static QStringList containing(const QString& text)
    {
        std::lock_guard lock(s_mutex);
        return s_messages.filter(text);
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        {
            std::lock_guard lock(s_mutex);
            s_messages.append(message);
        }
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline std::mutex s_mutex;
    static inline QStringList s_messages;
    static inline QtMessageHandler s_previous = nullptr;
};

// A file of tests/backends/data.
inline QByteArray testData(const QString& name)
{
    QFile file(QStringLiteral(QM_TEST_DATA_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "missing test data " << name.toStdString();
    return file.readAll();
}

} // namespace qm::test
