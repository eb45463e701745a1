#pragma once

#include "backends/embedded/generation_gate.h"
#include "backends/embedded/on_device_model_store.h"
#include "backends/model_backend.h"
#include "runtime/chat/chat_model.h"
#include "runtime/chat/chat_types.h"
#include "runtime/engine/generator.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qm {

struct EmbeddedBackendOptions {
    MLXGenerationGate* gate = nullptr;                  // null: the process-wide gate
    std::shared_ptr<engine::ThreadPool> pool;           // null: the engine's shared pool
    int contextLength = 0;                              // 0: the catalog entry's, else the model's own (the smaller counts)
    std::function<chat::TokenPicker()> replyScript;     // tests: picks every reply's tokens
    std::function<void(const chat::ChatCompletion&)> onCompletion; // tests: each reply's completion
};

// Runs the catalog's on-device models in this process through our CPU runtime. Keeps one model
// in memory between generations, with the key-value cache of the last one, so that a generation
// whose conversation extends the last one's reads only the new part. Each generation runs on a
// worker thread of its own, one at a time through the generation gate, and streams text,
// reasoning, progress, usage, the reply's tool calls and done. Safe to use from any thread.
class EmbeddedMLXBackend final : public ModelBackend {
public:
    explicit EmbeddedMLXBackend(std::shared_ptr<OnDeviceModelStore> store, EmbeddedBackendOptions options = {});
    // Cancels the running generations, closes the store and waits for the workers.
    ~EmbeddedMLXBackend() override;

    QString id() const override { return QStringLiteral("embedded-mlx"); }
    QString displayName() const override { return QStringLiteral("On-device (CPU)"); }
    bool supportsNativeToolCalling() const override { return true; }

    // The catalog entries whose weights are on disk, in catalog order; never fails.
    QFuture<QList<ModelInfo>> listModels() override;
    // Whether at least one catalog model is on disk.
    QFuture<bool> isAvailable() override;
    // Starts a generation on a worker thread and returns its stream at once. Closing the stream
    // cancels the generation at its next token; the gate is released on every path.
    ChunkStream stream(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                       const GenerationConfig& config) override;

    // The loaded model for `repository`, loading it (after letting go of another one) when
    // needed. Call only while holding the gate. Throws the runtime's error when it cannot load.
    std::shared_ptr<const chat::ChatModel> loadContainer(const QString& repository);
    // The repository of the model in memory; empty when none.
    std::optional<QString> loadedRepo() const;
    // Lets go of the model in memory when it is `repository` (its files were deleted): its memory
    // and mapped files go once a generation still using it ends. Thread-safe.
    void releaseModel(const QString& repository);

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> cancel;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void generate(Channel<StreamChunk>& channel, const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                  const GenerationConfig& config, const std::atomic<bool>& cancel);
    void reapFinishedWorkers(); // with m_workersMutex held

    const std::shared_ptr<OnDeviceModelStore> m_store;
    const EmbeddedBackendOptions m_options;
    MLXGenerationGate& m_gate;

    // Changed only by a generation that holds the gate; m_modelMutex only guards reads from elsewhere.
    mutable std::mutex m_modelMutex;
    std::shared_ptr<const chat::ChatModel> m_container;
    std::optional<QString> m_loadedRepo;
    std::optional<engine::Generator> m_warmCache; // the last generation's cache on m_container

    std::mutex m_workersMutex; // guards m_workers
    std::list<Worker> m_workers;
};

} // namespace qm
