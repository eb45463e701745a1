/*
 * Runs generations for on-device models on worker threads and turns their events into stream
 * chunks. stream gives each request a channel, a cancel flag and a thread; the thread runs
 * generate, which waits for the gate, gets the model from loadContainer, plans the turn and lets a
 * chat session write the reply. The loaded model, its repository and the warm cache pass from one
 * generation to the next under m_modelMutex, while m_workersMutex guards the worker list. The
 * cache keeps its model alive, so the two are dropped together, the cache first.
 */
#include "backends/embedded/embedded_backend.h"

#include "backends/embedded/coding_model.h"
#include "backends/embedded/embedded_reply.h"
#include "backends/embedded/embedded_turn.h"
#include "backends/embedded/model_folder_lock.h"
#include "backends/embedded/runtime_adapters.h"
#include "backends/embedded/turn_images.h"
#include "platform/logging.h"
#include "runtime/chat/chat_errors.h"
#include "runtime/chat/chat_session.h"

namespace qm {

// m_gate is chosen from m_options, which works because m_options is declared, and so initialised,
// before it.
EmbeddedMLXBackend::EmbeddedMLXBackend(std::shared_ptr<OnDeviceModelStore> store, EmbeddedBackendOptions options)
    : m_store(std::move(store))
    , m_options(std::move(options))
    , m_gate(m_options.gate ? *m_options.gate : MLXGenerationGate::shared())
{
}

EmbeddedMLXBackend::~EmbeddedMLXBackend()
{
    // The workers use this object, so they are joined before its members go. Every cancel flag is
    // set before the first join, so that no generation runs on uncancelled while another is waited
    // for, and the joins run without m_workersMutex.
    std::list<Worker> workers;
    {
        std::lock_guard lock(m_workersMutex);
        workers.swap(m_workers);
    }
    for (Worker& worker : workers)
        *worker.cancel = true;
    m_store->close();
    for (Worker& worker : workers)
        worker.thread.join();
}

QFuture<QList<ModelInfo>> EmbeddedMLXBackend::listModels()
{
    QList<ModelInfo> models;
    for (const CodingModel& entry : CodingModel::catalog()) {
        if (m_store->isDownloaded(entry.info.huggingFaceRepo))
            models.append(entry.info);
    }
    return QtFuture::makeReadyFuture(std::move(models));
}

QFuture<bool> EmbeddedMLXBackend::isAvailable()
{
    const QList<CodingModel>& catalog = CodingModel::catalog();
    const bool any = std::any_of(catalog.begin(), catalog.end(), [this](const CodingModel& entry) {
        return m_store->isDownloaded(entry.info.huggingFaceRepo);
    });
    return QtFuture::makeReadyFuture(any);
}

ChunkStream EmbeddedMLXBackend::stream(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                                       const GenerationConfig& config)
{
    auto made = makeChannel<StreamChunk>();
    std::shared_ptr<Channel<StreamChunk>> channel = made.first;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    channel->setOnTermination([cancel] { *cancel = true; });

    std::lock_guard lock(m_workersMutex);
    reapFinishedWorkers();
    std::thread thread([this, channel, messages, tools, config, cancel, finished] {
        try {
            generate(*channel, messages, tools, config, *cancel);
        } catch (...) {
            // An exception leaving a std::thread's function would end the process, so it goes to
            // the stream's reader through the channel.
            channel->fail(std::current_exception());
        }
        *finished = true;
    });
    m_workers.push_back(Worker{std::move(thread), cancel, finished});
    return std::move(made.second);
}

void EmbeddedMLXBackend::reapFinishedWorkers()
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (*it->finished) {
            // finished is the last thing a worker's body sets, so this join does not wait for a
            // generation.
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<const chat::ChatModel> EmbeddedMLXBackend::loadContainer(const QString& repository)
{
    {
        // A hit keeps the warm cache for the next turn. On a miss all three members stay empty
        // until the load succeeds, so a failed load leaves no model recorded and the next call
        // tries again.
        std::lock_guard lock(m_modelMutex);
        if (m_container && m_loadedRepo == repository)
            return m_container;
        // The old model (and the cache that holds on to it) goes before the new one is read.
        m_warmCache.reset();
        m_container.reset();
        m_loadedRepo.reset();
    }
    const HubBridge hub(m_store);
    const TransformersLoader tokenizerLoader;
    engine::LoadedModel::Options options;
    options.pool = m_options.pool;
    const QString folder = m_store->snapshotFolder(repository);
    if (folder.isEmpty())
        throw chat::ChatError(repository.toStdString() + " has no model folder on this computer.");
    // A re-download's swap waits until every file of this version has been read.
    const ModelFolderLock reading(folder, ModelFolderLock::Use::reading);
    auto model = chat::ChatModel::load(chat::ModelConfiguration::forFolder(folder.toStdString()), hub, tokenizerLoader,
                                       options);
    {
        // The lock is not held during the load, so loadedRepo and releaseModel do not wait for it;
        // callers of this method are kept apart by the gate.
        std::lock_guard lock(m_modelMutex);
        m_container = model;
        m_loadedRepo = repository;
    }
    m_store->setLoadedModelRepo(repository);
    qCInfo(lcEmbeddedBackend, "Loaded %s into memory", qUtf8Printable(repository));
    return model;
}

std::optional<QString> EmbeddedMLXBackend::loadedRepo() const
{
    std::lock_guard lock(m_modelMutex);
    return m_loadedRepo;
}

void EmbeddedMLXBackend::releaseModel(const QString& repository)
{
    // Freed after the lock is given back: the cache first, since it holds on to the model.
    std::shared_ptr<const chat::ChatModel> released;
    std::optional<engine::Generator> releasedCache;
    std::lock_guard lock(m_modelMutex);
    // An empty m_loadedRepo equals no repository, so with nothing loaded this returns here. A
    // generation in progress has its own shared pointer and keeps the model until it ends.
    if (m_loadedRepo != repository)
        return;
    released = std::move(m_container);
    releasedCache.swap(m_warmCache);
    m_loadedRepo.reset();
}

// On the paths that return without fail, hold is destroyed last, being declared first: the session
// and this run's reference to the model are gone before the next generation gets the gate.
void EmbeddedMLXBackend::generate(Channel<StreamChunk>& channel, const QList<Message>& messages,
                                  const QList<AnyToolDefinition>& tools, const GenerationConfig& config,
                                  const std::atomic<bool>& cancel)
{
    // Held to the end of every path; a failure passes the gate on before the stream fails.
    std::optional<MLXGenerationGate::Hold> hold(std::in_place, m_gate);
    const auto fail = [&](std::exception_ptr error) {
        hold.reset();
        channel.fail(std::move(error));
    };
    const auto sendAll = [&](const QList<StreamChunk>& chunks) {
        for (const StreamChunk& chunk : chunks)
            channel.send(chunk);
    };

    std::shared_ptr<const chat::ChatModel> model;
    try {
        model = loadContainer(config.model);
    } catch (const std::exception& error) {
        // The session shows only that the run failed: the reason goes to the log.
        qCWarning(lcEmbeddedBackend, "Could not load %s: %s", qUtf8Printable(config.model), error.what());
        fail(std::current_exception());
        return;
    } catch (...) {
        fail(std::current_exception());
        return;
    }

    const std::optional<CodingModel> entry = CodingModel::find(config.model);
    const std::optional<EmbeddedTurn> turn =
        planEmbeddedTurn(messages, tools, entry ? entry->info.capabilities : QList<ModelCapability>{});
    // No turn to run is an empty reply, not an error: the stream gets Done and ends.
    if (!turn) {
        channel.send(chunk::Done{});
        channel.finish();
        return;
    }

    // The context length is the option's if above 0, else the catalog entry's, else 0. An option
    // of 4096 wins over an entry of 32768, and an option of 0 gives 32768.
    chat::ChatSettings settings;
    settings.temperature = static_cast<float>(config.temperature);
    settings.topP = static_cast<float>(config.topP);
    // The catalog's context length bounds the key-value cache: a model's own can be far larger
    // (262144 positions for Qwen3-Coder, about 50 GB of cache) than memory holds.
    settings.contextLength = m_options.contextLength > 0 ? m_options.contextLength
                             : entry                     ? static_cast<int>(entry->info.contextLength)
                                                         : 0;
    if (m_options.replyScript)
        settings.tokenPicker = m_options.replyScript();
    // A model that cannot see is never sent images; its reply says so rather than dropping them.
    std::vector<chat::ChatImage> images;
    if (!turn->images.isEmpty()) {
        if (model->readsImages())
            images = decodeTurnImages(turn->images);
        else
            channel.send(chunk::Text{imagesNotReadNotice(turn->images.size())});
    }
    EmbeddedReply reply(turn->startsInThink);
    std::optional<chat::ChatSession> session;
    // The last generation's cache; a generation that fails does not pass its own on.
    std::optional<engine::Generator> warm;
    {
        std::lock_guard lock(m_modelMutex);
        // Moved out under the lock, so m_warmCache is empty while this generation runs.
        warm.swap(m_warmCache);
    }
    chat::ChatCompletion completion;
    try {
        session.emplace(model, turn->instructions, turn->history, settings, turn->runtimeTools, std::move(warm));
        completion = session->respond(
            turn->userText, images,
            [&](const chat::ChatEvent& event) {
                // Returning false stops the reply. The chunks of an event go out before the marker
                // is checked, so the event that brings the marker still delivers its own.
                if (cancel.load())
                    return false;
                sendAll(reply.take(event));
                return !reply.hitStopMarker();
            },
            &cancel);
    } catch (...) {
        // The constructor may have thrown, leaving no session. If there is one, it must be idle
        // before fail gives up the gate, or the next generation could run beside its remaining
        // work.
        if (session)
            session->waitUntilIdle();
        fail(std::current_exception());
        return;
    }

    sendAll(reply.flush());
    session->waitUntilIdle();
    qCInfo(lcEmbeddedBackend, "Read %d of %d prompt tokens from the cache", completion.cachedPromptTokens,
           completion.promptTokens);
    if (m_options.onCompletion)
        m_options.onCompletion(completion);
    {
        std::lock_guard lock(m_modelMutex);
        // releaseModel may have dropped the model meanwhile; storing the cache then would keep the
        // deleted model in memory. Cancelled and cut-off replies pass their cache on too, since
        // this comes before both checks.
        if (m_container == model)
            m_warmCache.emplace(std::move(*session).releaseGenerator());
    }
    // Checked before the cut-off, so a cancelled run ends without an error and without the closing
    // chunks of reply.finish.
    if (cancel.load()) {
        channel.finish();
        return;
    }
    if (completion.reason == chat::FinishReason::contextLength) {
        // An unfinished reply is no success: what it wrote has been sent, and the run ends with
        // the error, which the transcript shows after it.
        const chat::ReplyCutOffError cutOff(completion.contextLength, completion.promptTokens,
                                            completion.completionTokens);
        qCWarning(lcEmbeddedBackend, "%s", cutOff.what());
        fail(std::make_exception_ptr(cutOff));
        return;
    }
    sendAll(reply.finish(messages, tools));
    channel.finish();
}

} // namespace qm
