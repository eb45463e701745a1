// Time to the first token after one screenshot on a Qwen2.5-VL-shaped 4-bit folder in the
// converter's layout (random weights: the text model 4-bit under language_model., the vision
// tower float16), judged against references measured in the same run on the same model:
//   encode + prefill of the prompt with the image / prefill of a text-only prompt of the same
//   token count;
//   decode tokens per second after the image prompt.
//
// Usage: qm_vl_first_token_bench [--shape 7b|3b] [--threads N] [--repeat N] [--decode N]
//                                [--width W] [--height H] [--layers N] [--dir FOLDER] [--keep]
//                                [--precision int8|float32]
#include "runtime/engine/generator.h"
#include "runtime/engine/image_encoder.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/multimodal_prompt.h"
#include "runtime/engine/safetensors.h"
#include "bench_support.h"
#include "synthetic_model.h"
#include "vision_tower_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace qm;
using bench::Clock;
using bench::loadAverage;
using bench::mean;
using bench::secondsSince;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::int32_t kVisionStart = 151652;
constexpr std::int32_t kVisionEnd = 151653;
constexpr std::int32_t kImagePad = 151655;

struct Options
{
    std::string shape = "7b";
    int threads = 0; // 0: one per hardware thread
    int repeat = 2;
    int decode = 32;
    int width = 1024;
    int height = 768;
    int layers = 0; // 0: the model's own
    fs::path dir;
    bool keep = false;
    engine::ActivationPrecision precision = engine::ActivationPrecision::Int8;
};

// The text model of the two catalog folders: the 7B one has the Coder-7B shapes, the 3B one the
// Coder-1.5B vocabulary, kv heads and tied embeddings at 2048 wide, 36 layers, 16 heads.
bench::ModelShape textShape(const std::string &shape)
{
    bench::ModelShape s = bench::qwen25Coder7B();
    s.name = "Qwen2.5-VL-7B-Instruct-4bit";
    if (shape == "3b") {
        s = bench::qwen25Coder15B();
        s.name = "Qwen2.5-VL-3B-Instruct-4bit";
        s.hidden = 2048;
        s.intermediate = 11008;
        s.layers = 36;
        s.heads = 16;
        s.maxWindowLayers = 36;
    }
    return s;
}

Json visionConfigJson(const engine::VisionTowerConfig &c)
{
    return {{"model_type", "qwen2_5_vl"}, {"depth", c.depth}, {"hidden_size", c.hiddenSize},
            {"intermediate_size", c.intermediateSize}, {"num_heads", c.headCount}, {"in_chans", c.inChannels},
            {"out_hidden_size", c.outHiddenSize}, {"patch_size", c.patchSize}, {"spatial_patch_size", c.patchSize},
            {"spatial_merge_size", c.mergeSize}, {"temporal_patch_size", c.temporalPatchSize},
            {"window_size", c.windowSize}, {"fullatt_block_indexes", c.fullAttentionBlocks},
            {"tokens_per_second", 2}, {"hidden_act", "silu"}};
}

// The synthetic text model under language_model., the tower in vision.safetensors (joined to
// the index), and config.json / preprocessor_config.json as the converted folders have them.
void writeVisionLanguageFolder(const fs::path &folder, bench::ModelShape shape)
{
    bench::writeSyntheticModel(folder, shape, "language_model.");
    engine::VisionTowerConfig tower = bench::qwen25Vl7BVision();
    tower.outHiddenSize = shape.hidden;
    bench::writeTower(folder / "vision.safetensors", tower);

    Json index = engine::readJsonFile(folder / "model.safetensors.index.json");
    const engine::SafetensorsFile towerFile(folder / "vision.safetensors");
    for (const auto &[name, view] : towerFile.tensors())
        index["weight_map"][name] = "vision.safetensors";
    std::ofstream(folder / "model.safetensors.index.json") << index.dump(2);

    Json config = engine::readJsonFile(folder / "config.json");
    config["architectures"] = {"Qwen2_5_VLForConditionalGeneration"};
    config["model_type"] = "qwen2_5_vl";
    config["max_position_embeddings"] = 128000;
    config["rope_scaling"] = {{"type", "mrope"}, {"mrope_section", {16, 24, 24}}};
    config["vision_start_token_id"] = kVisionStart;
    config["vision_end_token_id"] = kVisionEnd;
    config["vision_token_id"] = 151654;
    config["image_token_id"] = kImagePad;
    config["video_token_id"] = 151656;
    config["vision_config"] = visionConfigJson(tower);
    std::ofstream(folder / "config.json") << config.dump(2);
    const Json preprocessor = {{"min_pixels", 3136}, {"max_pixels", 12845056}, {"patch_size", 14},
                               {"temporal_patch_size", 2}, {"merge_size", 2},
                               {"image_mean", {0.48145466, 0.4578275, 0.40821073}},
                               {"image_std", {0.26862954, 0.26130258, 0.27577711}},
                               {"image_processor_type", "Qwen2VLImageProcessor"}};
    std::ofstream(folder / "preprocessor_config.json") << preprocessor.dump(2);
}

// A chat-like prompt: some text, the image's placeholder, some more text.
std::vector<std::int32_t> imagePromptIds()
{
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(100 + i * 37);
    ids.insert(ids.end(), {kVisionStart, kImagePad, kVisionEnd});
    for (int i = 0; i < 24; ++i)
        ids.push_back(500 + i * 53);
    return ids;
}

std::int32_t argmax(std::span<const float> logits)
{
    return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

int run(const Options &o)
{
    bench::ModelShape shape = textShape(o.shape);
    if (o.layers > 0)
        shape.layers = std::min(shape.layers, o.layers);
    const fs::path folder = o.dir.empty() ? fs::temp_directory_path() / ("qm-vl-bench-" + o.shape) : o.dir;
    if (!fs::exists(folder / "config.json")) {
        std::printf("writing %s (%d layers) into %s ...\n", shape.name.c_str(), shape.layers, folder.c_str());
        writeVisionLanguageFolder(folder, shape);
    }
    const auto pool = std::make_shared<engine::ThreadPool>(o.threads);
    const auto model = engine::LoadedModel::load(folder, {pool, o.precision});
    const auto encoder = engine::ImageEncoder::load(model);
    if (!encoder)
        throw std::runtime_error(folder.string() + " did not load as a vision-language model");
    const std::vector<std::uint8_t> rgb = bench::screenshot(o.width, o.height);
    const std::vector<std::int32_t> ids = imagePromptIds();

    // Read every mapped weight once (a short text prefill, a small image) so that no timed run
    // pays for first page faults.
    {
        engine::Generator warm(model, 72);
        warm.feed(std::vector<std::int32_t>(64, 100));
        const std::vector<std::uint8_t> small(56 * 56 * 3, 128);
        encoder->encode(small, 56, 56);
    }

    std::vector<double> encodeSeconds, imageFirstToken, textFirstToken, decodeRates;
    int promptTokens = 0;
    for (int r = 0; r < o.repeat; ++r) {
        // Encode the screenshot, expand its placeholder, prefill, pick the first token.
        const auto t0 = Clock::now();
        const engine::ImageEmbeddings image = encoder->encode(rgb, o.width, o.height);
        encodeSeconds.push_back(secondsSince(t0));
        const std::uint64_t key = 1;
        const engine::MultimodalPrompt prompt = encoder->placeImages(ids, kImagePad, std::span(&image, 1), std::span(&key, 1));
        promptTokens = static_cast<int>(prompt.tokens().size());
        engine::Generator generator(model, promptTokens + o.decode + 8);
        generator.feed(prompt.from(0));
        std::int32_t token = argmax(generator.logits());
        imageFirstToken.push_back(secondsSince(t0));

        const auto d0 = Clock::now();
        for (int i = 0; i < o.decode; ++i) {
            generator.feed(std::span(&token, 1));
            token = argmax(generator.logits());
        }
        decodeRates.push_back(o.decode / secondsSince(d0));

        // The same number of text tokens on the same model.
        std::vector<std::int32_t> text(promptTokens);
        for (int i = 0; i < promptTokens; ++i)
            text[i] = 100 + (i * 7919) % 20000;
        engine::Generator plain(model, promptTokens + 8);
        const auto p0 = Clock::now();
        plain.feed(text);
        (void)argmax(plain.logits());
        textFirstToken.push_back(secondsSince(p0));
    }

    const double firstToken = mean(imageFirstToken);
    const double encode = mean(encodeSeconds);
    const double textOnly = mean(textFirstToken);
    std::printf("%s (%d layers), %d threads, kernels %s, %s inputs, load average %s\n", shape.name.c_str(),
                shape.layers, pool->size(), engine::kernels().name,
                o.precision == engine::ActivationPrecision::Int8 ? "int8" : "float32", loadAverage().c_str());
    std::printf("  screenshot %dx%d -> %d prompt tokens (%d of them the image)\n", o.width, o.height, promptTokens,
                promptTokens - static_cast<int>(ids.size()) + 1);
    std::printf("  first token after the screenshot %8.2f s (encode %.2f s + prefill %.2f s), %d runs\n", firstToken,
                encode, firstToken - encode, o.repeat);
    std::printf("  text-only prefill, same tokens   %8.2f s; image / text-only %.2f, image prefill / text-only %.2f\n",
                textOnly, firstToken / textOnly, (firstToken - encode) / textOnly);
    std::printf("  decode after the image           %8.2f tok/s\n", mean(decodeRates));
    std::printf("{\"bench\":\"vl_first_token\",\"shape\":\"%s\",\"layers\":%d,\"load\":\"%s\",\"threads\":%d,"
                "\"prompt_tokens\":%d,\"first_token_s\":%.3f,\"encode_s\":%.3f,\"text_prefill_s\":%.3f,"
                "\"decode_tok_s\":%.2f}\n",
                o.shape.c_str(), shape.layers, loadAverage().c_str(), pool->size(), promptTokens, firstToken, encode,
                textOnly, mean(decodeRates));
    if (o.dir.empty() && !o.keep)
        fs::remove_all(folder);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    const auto count = bench::countOption;
    const bench::OptionSetters valued{
        {"--threads", count(o.threads)},
        {"--repeat", count(o.repeat)},
        {"--decode", count(o.decode)},
        {"--width", count(o.width)},
        {"--height", count(o.height)},
        {"--layers", count(o.layers)},
        {"--dir", [&](const std::string &v) { o.dir = v; }},
        {"--shape", [&](const std::string &v) { o.shape = v; }},
        {"--precision", [&](const std::string &v) {
             o.precision = v == "float32" ? engine::ActivationPrecision::Float32 : engine::ActivationPrecision::Int8;
         }}};
    if (!bench::parseOptions(argc, argv, valued, o.keep))
        return 2;
    o.repeat = std::max(1, o.repeat);
    if (o.shape != "7b" && o.shape != "3b") {
        std::fprintf(stderr, "--shape must be 7b or 3b\n");
        return 2;
    }
    return bench::runReporting([&] { return run(o); });
}
