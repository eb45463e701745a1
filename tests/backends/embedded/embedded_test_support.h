#pragma once

#include "backends/backend_test_support.h"
#include "backends/embedded/embedded_backend.h"
#include "runtime/text/tokenizer/tokenizer.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <filesystem>
#include <mutex>

namespace qm::test {

// The generated chat test model (tests/runtime/chat/data/tiny-chat).
inline QString tinyChatFolder()
{
    return QStringLiteral(QM_SOURCE_DIR "/tests/runtime/chat/data/tiny-chat");
}

// A generated qwen3_moe model with the Qwen3-Coder chat template (XML tool calls).
inline QString tinyCoderMoeFolder()
{
    return QStringLiteral(QM_SOURCE_DIR "/tests/runtime/chat/data/tiny-coder-moe");
}

// The generated qwen2_5_vl folder with its vision tower (tests/runtime/engine/data).
inline QString tinyVisionFolder()
{
    return QStringLiteral(QM_SOURCE_DIR "/tests/runtime/engine/data/qwen2_5_vl-q4-g64");
}

// The generated gemma4 folder with its vision tower (tests/runtime/engine/data).
inline QString tinyGemmaVisionFolder()
{
    return QStringLiteral(QM_SOURCE_DIR "/tests/runtime/engine/data/gemma4-vision-q4-g64");
}

// Generated gemma4 folders laid out as the catalog's Gemma 4 folders are (Gemma tokenizer, the
// real gemma-4 template): dense, and MoE with mixed 4/8-bit quantization.
inline QString tinyGemmaDenseFolder()
{
    return QStringLiteral(QM_SOURCE_DIR "/tests/runtime/chat/data/tiny-gemma4-dense");
}
inline QString tinyGemmaMoeFolder()
{
    return QStringLiteral(QM_SOURCE_DIR "/tests/runtime/chat/data/tiny-gemma4-moe");
}

// Catalog entries used by the tests: a plain model, a reasoning one and a vision one.
inline const QString plainRepo = QStringLiteral("mlx-community/Qwen2.5-Coder-7B-Instruct-4bit");
inline const QString reasoningRepo = QStringLiteral("mlx-community/Qwen3-30B-A3B-4bit");
inline const QString visionRepo = QStringLiteral("mlx-community/Qwen2.5-VL-3B-Instruct-4bit");
inline const QString gemmaDenseRepo = QStringLiteral("mlx-community/gemma-4-31b-it-4bit");
inline const QString gemmaMoeRepo = QStringLiteral("mlx-community/gemma-4-26B-A4B-it-OptiQ-4bit");
inline const QString coderMoeRepo = QStringLiteral("mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit");

// Model folders on disk by repository id; records what the backend tells it.
class FolderModelStore final : public OnDeviceModelStore {
public:
    void add(const QString& repository, const QString& folder)
    {
        std::lock_guard lock(m_mutex);
        m_folders.insert(repository, folder);
    }
    bool isDownloaded(const QString& repository) const override
    {
        std::lock_guard lock(m_mutex);
        return m_folders.contains(repository) && std::filesystem::exists(m_folders.value(repository).toStdString());
    }
    QString snapshotFolder(const QString& repository) const override
    {
        std::lock_guard lock(m_mutex);
        return m_folders.value(repository, QStringLiteral("/nonexistent/") + repository);
    }
    void setLoadedModelRepo(const QString& repository) override
    {
        std::lock_guard lock(m_mutex);
        m_loaded.append(repository);
    }
    QStringList loadedRepos() const
    {
        std::lock_guard lock(m_mutex);
        return m_loaded;
    }

private:
    mutable std::mutex m_mutex; // guards the members below
    QHash<QString, QString> m_folders;
    QStringList m_loaded;
};

// A reply with reasoning (the model's own opening tag included), text and a tool call, and the
// chunks it gives with read_file offered, progress left out.
inline const std::string reasoningReply =
    "<think>\nThe user wants a.txt.</think>Let me read it.<tool_call>\n"
    "{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n</tool_call>";
inline QStringList reasoningReplyChunks(std::int64_t promptCost, int events)
{
    return {"reasoning:\nThe user wants a.txt.", "text:Let me read it.",
            QStringLiteral("usage:%1/%2").arg(promptCost).arg(events), R"(tool:0|<id>|read_file|{"path": "a.txt"})",
            "done"};
}

inline QList<Message> readRequest()
{
    return {Message::make(Role::system, content::Text{"You are a coding agent."}),
            Message::make(Role::user, content::UserInput{"Read a.txt", {}})};
}

inline std::int64_t promptCost(const QList<Message>& messages)
{
    std::int64_t cost = 0;
    for (const Message& message : messages)
        cost += message.messageTokenCost();
    return cost;
}

// A picker factory that makes every reply write `text` (in the tokens of the model in `folder`)
// and then end with `endToken`.
inline std::function<chat::TokenPicker()> replyWriting(const std::string& text, const QString& folder = tinyChatFolder(),
                                                       const std::string& endToken = "<|im_end|>")
{
    const auto tokenizer = runtime::Tokenizer::fromFolder(folder.toStdString());
    const auto ids = tokenizer.encode(text);
    const auto end = *tokenizer.tokenToId(endToken);
    return [ids, end] {
        auto next = std::make_shared<std::size_t>(0);
        return chat::TokenPicker([ids, end, next](std::span<const float>) {
            return *next < ids.size() ? ids[(*next)++] : end;
        });
    };
}

// The chunks of a stream with progress chunks counted apart, neighbouring text (and reasoning)
// chunks joined and tool-call ids replaced by "<id>".
struct Digest {
    QStringList chunks;
    int progress = 0;
};

inline Digest digest(const QStringList& chunks)
{
    static const QRegularExpression uuid(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    Digest result;
    for (QString chunk : chunks) {
        if (chunk == QLatin1String("progress")) {
            ++result.progress;
            continue;
        }
        chunk.replace(uuid, QStringLiteral("<id>"));
        const qsizetype colon = chunk.indexOf(QLatin1Char(':'));
        const QString kind = chunk.left(colon + 1);
        if ((kind == QLatin1String("text:") || kind == QLatin1String("reasoning:")) && !result.chunks.isEmpty() &&
            result.chunks.last().startsWith(kind))
            result.chunks.last() += chunk.mid(colon + 1);
        else
            result.chunks.append(chunk);
    }
    return result;
}

inline GenerationConfig configFor(const QString& repository)
{
    GenerationConfig config;
    config.model = repository;
    return config;
}

inline AnyToolDefinition readFileTool()
{
    return AnyToolDefinition{QStringLiteral("read_file"), QStringLiteral("Read a file."), RiskLevel::read,
                             JSONSchema{R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"},
                             {}};
}

} // namespace qm::test
