// Loads one model folder through the on-device backend, as the app does (catalog entry, chat
// template, tokenizer, memory-mapped weights), runs two chat turns on it and prints the load
// time, each turn's time to its first token, the decode speed and the process's memory. Each
// reply is the model's greedy choice for --decode tokens, then the end of the turn, so random
// weights give a turn of known length.
//
// With --tools both turns offer a read_file tool (the prompt grows by the tool prompt the
// template renders), and a third turn writes a call in the model's own tool-call form token by
// token through the model (random weights cannot choose one) and prints the call the backend
// parsed from it.
//
// Usage: qm_on_device_turn_bench --folder FOLDER --repo CATALOG_ID [--decode N] [--threads N] [--tools] [--image]
// --image attaches a 1024 x 768 screenshot to both turns (the backend scales it to 512 x 512).
// The figures depend on the machine's load; its load average is printed beside them.
#include "backends/embedded/coding_model.h"
#include "backends/embedded/embedded_backend.h"
#include "backends/embedded/embedded_turn.h"
#include "runtime/engine/thread_pool.h"
#include "runtime/text/template/chat_template.h"
#include "runtime/text/tokenizer/tokenizer.h"
#include "../process_status.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

class OneFolderStore final : public OnDeviceModelStore {
public:
    OneFolderStore(QString repository, QString folder) : m_repository(std::move(repository)), m_folder(std::move(folder)) {}
    bool isDownloaded(const QString& repository) const override { return repository == m_repository; }
    QString snapshotFolder(const QString&) const override { return m_folder; }
    void setLoadedModelRepo(const QString&) override {}

private:
    QString m_repository;
    QString m_folder;
};

struct TurnFigures {
    double firstChunkSeconds = 0; // from the request to the first token's chunk
    double decodeRate = 0;        // tokens per second after the first
    int tokens = 0;
    QString text;
    QString toolCalls; // "name arguments" of each call
    QString error;
};

// PNG bytes of a 1024 x 768 screenshot-like picture: panels, lines of "text", a gradient.
QByteArray screenshotPng()
{
    QImage image(1024, 768, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const bool text = (y % 18) < 11 && ((x * 7 + y * 3) % 13) < 6 && x > 220;
            const int base = x < 220 ? 40 : 245;
            image.setPixel(x, y, text ? qRgb(20, 50, 80) : qRgb(base, base - y % 19, base - (2 * y) % 19));
        }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

AnyToolDefinition readFileTool()
{
    return AnyToolDefinition{QStringLiteral("read_file"), QStringLiteral("Read a file of the project."), RiskLevel::read,
                             JSONSchema{R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"},
                             {}};
}

QList<Message> turnMessages(const QList<QByteArray>& images)
{
    return {Message::make(Role::system, content::Text{"You are a coding agent."}),
            Message::make(Role::user, content::UserInput{images.isEmpty() ? "Say hello." : "What does the screenshot show?",
                                                         images})};
}

// The size of the prompt a text turn sends, planned as the backend plans it for the catalog entry
// and rendered by the folder's template.
std::size_t promptTokens(const runtime::Tokenizer& tokenizer, const std::string& folder, const QString& repository,
                         const QList<AnyToolDefinition>& tools)
{
    const std::optional<CodingModel> entry = CodingModel::find(repository);
    const auto turn = planEmbeddedTurn(turnMessages({}), tools, entry ? entry->info.capabilities : QList<ModelCapability>{});
    auto messages = nlohmann::ordered_json::array();
    if (turn->instructions)
        messages.push_back({{"role", "system"}, {"content", turn->instructions->joined()}});
    messages.push_back({{"role", "user"}, {"content", turn->userText}});
    const std::string prompt = runtime::ChatTemplate::fromFolder(folder).render(messages, turn->runtimeTools, true);
    return tokenizer.encode(prompt).size();
}

TurnFigures runTurn(EmbeddedMLXBackend& backend, const QString& repository, const QList<QByteArray>& images,
                    const QList<AnyToolDefinition>& tools)
{
    const QList<Message> messages = turnMessages(images);
    GenerationConfig config;
    config.model = repository;
    TurnFigures figures;
    const auto start = Clock::now();
    Clock::time_point first;
    Clock::time_point last;
    ChunkStream stream = backend.stream(messages, tools, config);
    CancellationToken never;
    try {
        while (auto chunk = stream.next(never)) {
            if (std::holds_alternative<chunk::Progress>(*chunk)) {
                last = Clock::now();
                if (figures.tokens++ == 0)
                    first = last;
            } else if (const auto* text = std::get_if<chunk::Text>(&*chunk)) {
                figures.text += text->text;
            } else if (const auto* call = std::get_if<chunk::ToolCallDelta>(&*chunk)) {
                if (call->delta.name)
                    figures.toolCalls += (figures.toolCalls.isEmpty() ? "" : "; ") + *call->delta.name + " ";
                figures.toolCalls += call->delta.argumentsDelta.value_or(QString());
            }
        }
    } catch (const std::exception& error) {
        figures.error = QString::fromUtf8(error.what());
    }
    figures.firstChunkSeconds = std::chrono::duration<double>(first - start).count();
    if (figures.tokens > 1)
        figures.decodeRate = (figures.tokens - 1) / std::chrono::duration<double>(last - first).count();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString folder;
    QString repository;
    int decodeTokens = 32;
    int threads = 0;
    bool tools = false;
    QList<QByteArray> images;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tools") {
            tools = true;
            continue;
        }
        if (arg == "--image") {
            images = {screenshotPng()};
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (arg == "--folder")
            folder = QString::fromLocal8Bit(argv[i + 1]);
        else if (arg == "--repo")
            repository = QString::fromLocal8Bit(argv[i + 1]);
        else if (arg == "--decode")
            decodeTokens = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--threads")
            threads = std::max(1, std::atoi(argv[i + 1]));
        ++i;
    }
    if (folder.isEmpty() || repository.isEmpty() || !std::filesystem::is_directory(folder.toStdString())) {
        std::fprintf(stderr,
                     "usage: qm_on_device_turn_bench --folder FOLDER --repo CATALOG_ID [--decode N] [--threads N] [--tools] [--image]\n");
        return 2;
    }

    EmbeddedBackendOptions options;
    if (threads > 0)
        options.pool = std::make_shared<engine::ThreadPool>(threads);
    // Greedy for decodeTokens picks, then the tokenizer's first end id.
    const runtime::Tokenizer tokenizer = runtime::Tokenizer::fromFolder(folder.toStdString());
    const std::vector<chat::TokenId>& endIds = tokenizer.eosTokenIds();
    if (endIds.empty()) {
        std::fprintf(stderr, "the tokenizer names no end-of-sequence token\n");
        return 1;
    }
    const chat::TokenId endId = endIds.front();
    // While `forced` holds tokens, a reply writes them (each step still runs the model), then ends.
    auto forced = std::make_shared<std::vector<chat::TokenId>>();
    options.replyScript = [decodeTokens, endId, forced] {
        auto picked = std::make_shared<std::size_t>(0);
        const std::vector<chat::TokenId> script = *forced;
        return chat::TokenPicker([decodeTokens, endId, picked, script](std::span<const float> logits) {
            const std::size_t step = (*picked)++;
            if (!script.empty())
                return step < script.size() ? script[step] : endId;
            if (step >= static_cast<std::size_t>(decodeTokens))
                return endId;
            return static_cast<chat::TokenId>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        });
    };
    MLXGenerationGate gate;
    options.gate = &gate;
    EmbeddedMLXBackend backend(std::make_shared<OneFolderStore>(repository, folder), options);
    double loadSeconds = 0;
    try {
        MLXGenerationGate::Hold hold(gate);
        const auto start = Clock::now();
        backend.loadContainer(repository);
        loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the folder did not load: %s\n", error.what());
        return 1;
    }
    const long afterLoadFileKiB = bench::statusKiB("RssFile:");
    const QList<AnyToolDefinition> offered = tools ? QList<AnyToolDefinition>{readFileTool()} : QList<AnyToolDefinition>{};
    const TurnFigures cold = runTurn(backend, repository, images, offered);
    const TurnFigures warm = runTurn(backend, repository, images, offered);
    const TurnFigures call = [&] {
        if (!tools)
            return TurnFigures{};
        *forced = tokenizer.encode("<|tool_call>call:read_file{path:<|\"|>src/main.cpp<|\"|>}<tool_call|>");
        return runTurn(backend, repository, {}, offered);
    }();
    for (const TurnFigures* turn : {&cold, &warm, &call}) {
        if (!turn->error.isEmpty()) {
            std::fprintf(stderr, "the turn failed: %s\n", turn->error.toUtf8().constData());
            return 1;
        }
    }
    std::printf("%s  (%s; machine load %s)\n", repository.toUtf8().constData(), folder.toUtf8().constData(),
                bench::loadAverage().c_str());
    std::printf("  load                            %8.2f s  (file-backed memory after it %.2f GiB)\n", loadSeconds,
                afterLoadFileKiB / 1048576.0);
    std::printf("  first token, first turn         %8.2f s  (%sthe whole prompt's prefill and one step)\n",
                cold.firstChunkSeconds, images.isEmpty() ? "" : "encoding the image, ");
    std::printf("  text prompt                     %8zu tokens%s\n",
                promptTokens(tokenizer, folder.toStdString(), repository, offered),
                tools ? QString(" (with a read_file tool offered; %1 without)")
                            .arg(promptTokens(tokenizer, folder.toStdString(), repository, {}))
                            .toUtf8()
                            .constData()
                      : "");
    std::printf("  first token, second turn        %8.2f s  (the same prompt again)\n", warm.firstChunkSeconds);
    std::printf("  decode                          %8.2f tok/s  (%d tokens; first turn %.2f)\n", warm.decodeRate,
                warm.tokens, cold.decodeRate);
    std::printf("  peak resident                   %8.2f GiB  (file-backed now %.2f GiB, anonymous now %.2f GiB)\n",
                bench::statusKiB("VmHWM:") / 1048576.0, bench::statusKiB("RssFile:") / 1048576.0,
                bench::statusKiB("RssAnon:") / 1048576.0);
    std::printf("  reply (%lld characters)          %s\n", static_cast<long long>(warm.text.size()),
                warm.text.left(60).toUtf8().constData());
    if (tools)
        std::printf("  tool-call turn (%d tokens written in the model's call form): parsed call %s%s\n", call.tokens,
                    call.toolCalls.isEmpty() ? "NONE" : call.toolCalls.toUtf8().constData(),
                    call.text.isEmpty() ? "" : (", text " + call.text.left(60)).toUtf8().constData());
    return 0;
}
