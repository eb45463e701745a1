// Time to encode one 1024 x 768 screenshot with the vision tower of gemma-4-31B-it (27 layers of
// width 1152, 16 heads of 72, MLP 4304, projected to 5376), random weights. Beside it, in the same
// run and on the same pool, the multiply-add rate of the tower's largest single product (gate and
// up over all patches): the encode's rate over it says how much of the time goes elsewhere
// (attention, norms, pooling, threads waiting).
// With --into FOLDER it only adds such a tower to a gemma4 text folder, for whole turns with an
// image on real-size layouts (qm_on_device_turn_bench --image).
#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/model/projection.h"
#include "runtime/engine/safetensors_writer.h"
#include "runtime/engine/tensor_store.h"
#include "runtime/engine/vision/gemma4_vision.h"

#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using qm::engine::DType;
using qm::engine::TensorSpec;

constexpr int kHidden = 1152, kInter = 4304, kLayers = 27, kHeads = 16, kHeadDim = 72, kPatch = 16;
constexpr int kPositions = 10240, kTextHidden = 5376, kGroup = 64;

struct Options {
    int threads = 0;
    int repeat = 3;
    int layers = kLayers;
    bool quantized = true;
    bool keep = false;
    fs::path dir;
};

std::uint16_t bf16(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return std::uint16_t((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

// Tensors of one linear layer: BF16 weights, or 4-bit codes with BF16 scales and biases when the
// input width divides by the group size (the others stay BF16, as in the converted folders).
void addLinear(std::vector<TensorSpec>& specs, const std::string& module, int rows, int cols, bool quantized)
{
    if (quantized && cols % kGroup == 0) {
        specs.push_back({module + ".weight", DType::U32, {rows, cols / 8}});
        specs.push_back({module + ".scales", DType::BF16, {rows, cols / kGroup}});
        specs.push_back({module + ".biases", DType::BF16, {rows, cols / kGroup}});
    } else {
        specs.push_back({module + ".weight", DType::BF16, {rows, cols}});
    }
}

nlohmann::ordered_json visionConfig(int layers)
{
    return {{"model_type", "gemma4_vision"}, {"hidden_size", kHidden}, {"intermediate_size", kInter},
            {"num_hidden_layers", layers}, {"num_attention_heads", kHeads}, {"num_key_value_heads", kHeads},
            {"head_dim", kHeadDim}, {"patch_size", kPatch}, {"pooling_kernel_size", 3},
            {"position_embedding_size", kPositions}, {"default_output_length", 280}, {"rms_norm_eps", 1e-6},
            {"rope_parameters", {{"rope_theta", 100.0}, {"rope_type", "default"}}}, {"standardize", true},
            {"use_clipped_linears", false}, {"hidden_activation", "gelu_pytorch_tanh"}};
}

// The tower's tensors, projecting into `textHidden`, with random values, into `file`; returns
// their names.
std::vector<std::string> writeTowerTensors(const fs::path& file, const Options& o, int textHidden)
{
    std::vector<TensorSpec> specs;
    addLinear(specs, "vision_tower.patch_embedder.input_proj", kHidden, 3 * kPatch * kPatch, o.quantized);
    specs.push_back({"vision_tower.patch_embedder.position_embedding_table", DType::BF16, {2, kPositions, kHidden}});
    for (int i = 0; i < o.layers; ++i) {
        const std::string p = "vision_tower.encoder.layers." + std::to_string(i) + ".";
        for (const char* name : {"q", "k", "v", "o"})
            addLinear(specs, p + "self_attn." + name + "_proj.linear", kHidden, kHidden, o.quantized);
        specs.push_back({p + "self_attn.q_norm.weight", DType::BF16, {kHeadDim}});
        specs.push_back({p + "self_attn.k_norm.weight", DType::BF16, {kHeadDim}});
        addLinear(specs, p + "mlp.gate_proj.linear", kInter, kHidden, o.quantized);
        addLinear(specs, p + "mlp.up_proj.linear", kInter, kHidden, o.quantized);
        addLinear(specs, p + "mlp.down_proj.linear", kHidden, kInter, o.quantized);
        for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                                 "post_feedforward_layernorm"})
            specs.push_back({p + norm + ".weight", DType::BF16, {kHidden}});
    }
    specs.push_back({"vision_tower.std_bias", DType::BF16, {kHidden}});
    specs.push_back({"vision_tower.std_scale", DType::BF16, {kHidden}});
    addLinear(specs, "embed_vision.embedding_projection", textHidden, kHidden, o.quantized);

    std::mt19937 random(21);
    qm::engine::writeSafetensors(file, specs, [&](std::size_t i, std::size_t, std::span<std::byte> out) {
        const TensorSpec& spec = specs[i];
        if (spec.dtype == DType::U32) {
            for (auto& b : out)
                b = std::byte(random());
            return;
        }
        const bool vector = spec.shape.size() == 1;
        const bool scales = spec.name.ends_with(".scales"), biases = spec.name.ends_with(".biases");
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (std::size_t j = 0; j + 1 < out.size(); j += 2) {
            float value = uniform(random);
            if (vector)
                value = 1.0f + 0.1f * value;
            else if (scales)
                value = 0.004f;
            else if (biases)
                value = -0.03f;
            else
                value *= 0.05f;
            const std::uint16_t bits = bf16(value);
            std::memcpy(out.data() + j, &bits, 2);
        }
    });
    std::vector<std::string> names;
    for (const TensorSpec& spec : specs)
        names.push_back(spec.name);
    return names;
}

void writeTower(const fs::path& folder, const Options& o)
{
    fs::create_directories(folder);
    nlohmann::ordered_json config = {
        {"model_type", "gemma4"},
        {"image_token_id", 258880},
        {"boi_token_id", 255999},
        {"eoi_token_id", 258882},
        {"text_config", {{"model_type", "gemma4_text"}, {"hidden_size", kTextHidden}}},
        {"vision_config", visionConfig(o.layers)}};
    if (o.quantized)
        config["quantization"] = {{"group_size", kGroup}, {"bits", 4}, {"mode", "affine"}};
    std::ofstream(folder / "config.json") << config.dump(2);
    writeTowerTensors(folder / "model.safetensors", o, kTextHidden);
}

nlohmann::ordered_json readJson(const fs::path& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return nlohmann::ordered_json::parse(in);
}

// Adds the tower to a gemma4 text folder (e.g. one qm_runtime_engine_bench --shape gemma4-31b
// --keep wrote): vision.safetensors joined to the weight index, vision_config and the image
// token ids in config.json (the ids of the folder's tokenizer.json when it has the image tokens),
// and processor_config.json with the real processor's settings.
void addTowerInto(const fs::path& folder, const Options& o)
{
    auto config = readJson(folder / "config.json");
    const int textHidden = config.at("text_config").at("hidden_size").get<int>();
    const auto names = writeTowerTensors(folder / "vision.safetensors", o, textHidden);
    const fs::path indexFile = folder / "model.safetensors.index.json";
    auto index = readJson(indexFile);
    for (const std::string& name : names)
        index["weight_map"][name] = "vision.safetensors";
    std::ofstream(indexFile) << index.dump(2);

    config["vision_config"] = visionConfig(o.layers);
    if (fs::exists(folder / "tokenizer.json")) {
        const auto tokenizer = readJson(folder / "tokenizer.json");
        for (const auto& added : tokenizer.at("added_tokens")) {
            const std::string content = added.at("content");
            const char* key = content == "<|image|>" ? "image_token_id" : content == "<|image>" ? "boi_token_id"
                              : content == "<image|>" ? "eoi_token_id" : nullptr;
            if (key)
                config[key] = added.at("id");
        }
    }
    std::ofstream(folder / "config.json") << config.dump(2);
    const nlohmann::ordered_json processor = {
        {"image_processor",
         {{"image_processor_type", "Gemma4ImageProcessor"}, {"do_convert_rgb", true}, {"do_normalize", false},
          {"do_rescale", true}, {"do_resize", true}, {"max_soft_tokens", 280}, {"patch_size", kPatch},
          {"pooling_kernel_size", 3}, {"resample", 3}, {"rescale_factor", 1.0 / 255.0}}}};
    std::ofstream(folder / "processor_config.json") << processor.dump(2);
}

// A screenshot-like image: flat panels, lines of "text" and a gradient.
std::vector<std::uint8_t> screenshot(int width, int height)
{
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool text = (y % 18) < 11 && ((x * 7 + y * 3) % 13) < 6 && x > 220;
            const std::uint8_t base = x < 220 ? 40 : 245;
            for (int c = 0; c < 3; ++c)
                rgb[(std::size_t(y) * width + x) * 3 + c] = text ? std::uint8_t(20 + c * 30) : std::uint8_t(base - (y * c) % 19);
        }
    return rgb;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor time of the whole process (every pool thread), in seconds.
double processorSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

std::string loadAverages()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    fs::path into;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--threads")
            o.threads = std::stoi(next());
        else if (arg == "--repeat")
            o.repeat = std::max(1, std::stoi(next()));
        else if (arg == "--layers")
            o.layers = std::clamp(std::stoi(next()), 1, kLayers);
        else if (arg == "--bf16")
            o.quantized = false;
        else if (arg == "--dir")
            o.dir = next();
        else if (arg == "--keep")
            o.keep = true;
        else if (arg == "--into")
            into = next();
        else {
            std::cerr << "usage: qm_gemma4_vision_bench [--threads N] [--repeat N] [--layers N] [--bf16] [--dir FOLDER] [--keep]\n"
                         "       qm_gemma4_vision_bench --into GEMMA4_FOLDER [--layers N] [--bf16]\n";
            return 2;
        }
    }
    if (!into.empty()) {
        addTowerInto(into, o);
        std::cout << "added a " << o.layers << "-layer vision tower to " << into.string() << "\n";
        return 0;
    }
    const bool ownFolder = o.dir.empty();
    if (ownFolder)
        o.dir = fs::temp_directory_path() / ("qm-gemma4-vision-" + std::to_string(::getpid()));
    if (!fs::exists(o.dir / "model.safetensors"))
        writeTower(o.dir, o);

    auto pool = std::make_shared<qm::engine::ThreadPool>(o.threads);
    const auto folder = qm::engine::Gemma4VisionFolder::open(o.dir);
    const qm::engine::ImageSize size{768, 1024};
    const auto rgb = screenshot(size.width, size.height);
    const auto pixels = qm::engine::preprocessGemma4Image(rgb, size, folder.imageConfig);
    const int tokens = (pixels.size.height / kPatch) * (pixels.size.width / kPatch);
    const int softTokens = qm::engine::gemma4SoftTokenCount(size, folder.imageConfig);
    const int layers = folder.tower->config().layerCount;
    const double width = double(kHeads) * kHeadDim;
    const double macs = double(tokens) * 3 * kPatch * kPatch * kHidden +
                        layers * (double(tokens) * (4 * kHidden * width + 3.0 * kHidden * kInter) +
                                  2.0 * kHeads * double(tokens) * tokens * kHeadDim) +
                        double(softTokens) * kHidden * kTextHidden;

    // The reference: gate and up of one layer over all patches, alone.
    const qm::engine::TensorStore& store = *folder.tensors;
    std::optional<qm::engine::QuantizationSettings> q;
    if (o.quantized)
        q = qm::engine::QuantizationSettings{4, kGroup};
    const auto gate = qm::engine::WeightMatrix::load(store, "vision_tower.encoder.layers.0.mlp.gate_proj.linear", kInter, kHidden, q);
    const auto up = qm::engine::WeightMatrix::load(store, "vision_tower.encoder.layers.0.mlp.up_proj.linear", kInter, kHidden, q);
    std::vector<float> input(std::size_t(tokens) * kHidden, 0.25f), gateOut(std::size_t(tokens) * kInter), upOut(gateOut.size());
    qm::engine::Projector projector;
    const qm::engine::Projection products[] = {{&gate, nullptr, gateOut.data(), std::size_t(kInter)},
                                               {&up, nullptr, upOut.data(), std::size_t(kInter)}};

    // Mean and standard deviation of the wall-clock seconds, and the mean processor seconds.
    struct Timing {
        double mean = 0, spread = 0, processor = 0;
    };
    const auto timeAll = [&](auto&& fn) {
        std::vector<double> times;
        Timing timing;
        for (int r = 0; r < o.repeat; ++r) {
            const double cpuStart = processorSeconds();
            const auto start = std::chrono::steady_clock::now();
            fn();
            times.push_back(seconds(start));
            timing.processor += (processorSeconds() - cpuStart) / o.repeat;
        }
        for (double t : times)
            timing.mean += t / times.size();
        for (double t : times)
            timing.spread += (t - timing.mean) * (t - timing.mean) / times.size();
        timing.spread = std::sqrt(timing.spread);
        return timing;
    };
    std::cout << "gemma-4-31B vision tower, " << (o.quantized ? "4-bit (BF16 where the width does not divide by 64)" : "BF16")
              << ", " << layers << " layers, " << pool->size() << " threads; load averages " << loadAverages() << "\n"
              << "screenshot " << size.width << " x " << size.height << " -> " << pixels.size.width << " x "
              << pixels.size.height << ", " << tokens << " patches, " << softTokens << " soft tokens\n";
    const Timing preprocess = timeAll([&] { (void)qm::engine::preprocessGemma4Image(rgb, size, folder.imageConfig); });
    const Timing encode = timeAll([&] { (void)folder.tower->encode(pixels, *pool); });
    const Timing product =
        timeAll([&] { projector.run(*pool, qm::engine::kernels(), input.data(), tokens, kHidden, products); });
    const double productMacs = 2.0 * tokens * kHidden * kInter;
    const double encodeRate = macs / encode.mean, productRate = productMacs / product.mean;
    const double encodeCpuRate = macs / encode.processor, productCpuRate = productMacs / product.processor;
    std::cout << "preprocess " << preprocess.mean * 1e3 << " ms (sd " << preprocess.spread * 1e3 << ")\n"
              << "encode " << encode.mean << " s (sd " << encode.spread << "), " << encodeRate / 1e9
              << " G multiply-adds/s, " << encodeCpuRate / 1e9 << " G per processor second\n"
              << "gate+up product alone " << product.mean * 1e3 << " ms (sd " << product.spread * 1e3 << "), "
              << productRate / 1e9 << " G multiply-adds/s, " << productCpuRate / 1e9 << " G per processor second\n"
              << "encode / product: " << encodeRate / productRate << " wall clock, " << encodeCpuRate / productCpuRate
              << " per processor second; load averages after " << loadAverages() << "\n";
    if (ownFolder && !o.keep)
        fs::remove_all(o.dir);
    return 0;
}
