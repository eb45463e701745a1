// Damaged config files fail with a message naming the file and the key; tolerated forms load.
#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/loaded_model.h"
#include "runtime/engine/vision/gemma4_vision.h"
#include "runtime/engine/vision/image_preprocessor.h"
#include "runtime/engine/vision/qwen2_5_vl_vision.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace qm::engine::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const char *const kQwen = "qwen2-q4-g64-tied";
const char *const kGemma = "gemma4-moe-q4-g64-mixed8";

void writeText(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A copy of a reference folder whose files can be broken.
class FolderCopy
{
public:
    explicit FolderCopy(const std::string &model)
    {
        fs::copy(referenceModelPath(model), path());
    }
    fs::path path() const { return m_temp.path() / "model"; }
    fs::path file(const std::string &name) const { return path() / name; }
    void edit(const std::string &name, const std::function<void(Json &)> &change) const
    {
        Json json = readJsonFile(file(name));
        change(json);
        writeText(file(name), json.dump());
    }

private:
    TempFolder m_temp;
};

bool isUtf8(const std::string &text)
{
    try {
        return !Json(text).dump().empty(); // dump refuses text that is not UTF-8
    } catch (const Json::exception &) {
        return false;
    }
}

// The message must name the file by its path and be valid UTF-8 whatever the file held.
void expectFailure(const std::function<void()> &load, const std::string &file, const std::string &messagePart)
{
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const EngineError &e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(file), std::string::npos) << message;
        EXPECT_NE(message.find(messagePart), std::string::npos) << message;
        EXPECT_TRUE(isUtf8(message)) << message;
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not an EngineError: " << e.what();
    }
}

struct DamagedFile
{
    const char *behaviour;
    const char *model;
    const char *file;
    std::function<void(const FolderCopy &)> damage;
    std::string messagePart;
};

std::function<void(const FolderCopy &)> setKey(const char *key, Json value)
{
    return [key, value](const FolderCopy &f) { f.edit("config.json", [&](Json &c) { c[key] = value; }); };
}

std::function<void(const FolderCopy &)> setTextKey(const char *key, Json value)
{
    return [key, value](const FolderCopy &f) { f.edit("config.json", [&](Json &c) { c["text_config"][key] = value; }); };
}

std::function<void(const FolderCopy &)> writeFile(const char *name, std::string text)
{
    return [name, text](const FolderCopy &f) { writeText(f.file(name), text); };
}

std::function<void(const FolderCopy &)> makeFifo(const char *name)
{
    return [name](const FolderCopy &f) {
        fs::remove(f.file(name));
        ASSERT_EQ(::mkfifo(f.file(name).c_str(), 0600), 0);
    };
}

class DamagedConfigTest : public ::testing::TestWithParam<DamagedFile>
{
};

TEST_P(DamagedConfigTest, FailsNamingFileAndKey)
{
    const DamagedFile &c = GetParam();
    const FolderCopy folder(c.model);
    c.damage(folder);
    expectFailure([&] { LoadedModel::load(folder.path()); }, folder.file(c.file).string(), c.messagePart);
}

const std::string kSize = "expected an integer from 1 to 1073741824, got ";

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedConfigTest,
    ::testing::Values(
        DamagedFile{"a size is a string", kQwen, "config.json", setKey("hidden_size", "128"),
                    "hidden_size: " + kSize + "the string \"128\""},
        DamagedFile{"a size is a float", kQwen, "config.json", setKey("intermediate_size", 256.0),
                    "intermediate_size: " + kSize + "256.0"},
        DamagedFile{"a size is a fraction", kQwen, "config.json", setKey("intermediate_size", 255.5),
                    "intermediate_size: " + kSize + "255.5"},
        DamagedFile{"a required size is null", kQwen, "config.json", setKey("num_attention_heads", nullptr),
                    "num_attention_heads: expected an integer, got null"},
        DamagedFile{"a size is negative", kQwen, "config.json", setKey("intermediate_size", -256),
                    "intermediate_size: " + kSize + "-256"},
        DamagedFile{"a size is huge", kQwen, "config.json", setKey("vocab_size", std::int64_t(1) << 40),
                    "vocab_size: " + kSize + "1099511627776"},
        DamagedFile{"a size is beyond 64 bits signed", kQwen, "config.json",
                    setKey("vocab_size", std::uint64_t(18446744073709551615u)), "vocab_size: " + kSize + "18446744073709551615"},
        DamagedFile{"no heads", kQwen, "config.json", setKey("num_attention_heads", 0),
                    "num_attention_heads: " + kSize + "0"},
        DamagedFile{"heads that do not divide the width", kQwen, "config.json", setKey("num_attention_heads", 3),
                    "num_attention_heads: 3 does not divide hidden_size (128) and head_dim is not given"},
        DamagedFile{"key-value heads that do not divide the heads", kQwen, "config.json", setKey("num_key_value_heads", 3),
                    "num_key_value_heads: 3 does not divide num_attention_heads (4)"},
        DamagedFile{"an odd head size", kQwen, "config.json", setKey("head_dim", 31), "head_dim: 31 is odd"},
        DamagedFile{"heads too large together", kQwen, "config.json", setKey("head_dim", 1 << 30),
                    "head_dim: num_attention_heads × head_dim is larger than 1073741824"},
        DamagedFile{"a rotary base below 1", kQwen, "config.json", setKey("rope_theta", 0.5),
                    "rope_theta: expected a number above 1, got 0.5"},
        DamagedFile{"a negative norm epsilon", kQwen, "config.json", setKey("rms_norm_eps", -1e-6),
                    "rms_norm_eps: expected a number above 0, got -1e-06"},
        DamagedFile{"a flag that is a string", kQwen, "config.json", setKey("tie_word_embeddings", "yes"),
                    "tie_word_embeddings: expected true or false, got the string \"yes\""},
        DamagedFile{"the model type is a number", kQwen, "config.json", setKey("model_type", 2),
                    "model_type: expected a string, got 2"},
        DamagedFile{"the model type is missing", kQwen, "config.json",
                    [](const FolderCopy &f) { f.edit("config.json", [](Json &c) { c.erase("model_type"); }); },
                    "model_type: is missing"},
        DamagedFile{"rope scaling is not an object", kQwen, "config.json", setKey("rope_scaling", 8),
                    "rope_scaling: expected an object, got 8"},
        DamagedFile{"a rope scaling type that is not a string", kQwen, "config.json",
                    setKey("rope_scaling", Json{{"type", 3}, {"factor", 2.0}}), "rope_scaling.type: expected a string, got 3"},
        DamagedFile{"an end id that is a string", kQwen, "config.json", setKey("eos_token_id", Json{2, "3"}),
                    "eos_token_id[1]: expected an integer from 0 to 2147483647, got the string \"3\""},
        DamagedFile{"a negative end id", kQwen, "config.json", setKey("eos_token_id", -1),
                    "eos_token_id: expected an integer from 0 to 2147483647, got -1"},
        DamagedFile{"quantization that is a string", kQwen, "config.json", setKey("quantization", "q4"),
                    "quantization: expected an object, got the string \"q4\""},
        DamagedFile{"a layer's quantization entry is unsupported", kQwen, "config.json",
                    [](const FolderCopy &f) {
                        f.edit("config.json", [](Json &c) {
                            c["quantization"]["model.layers.1.mlp.down_proj"] = {{"bits", 5}, {"group_size", 64}};
                        });
                    },
                    "quantization.model.layers.1.mlp.down_proj.bits: 5 is not supported"},
        DamagedFile{"the top is a list", kQwen, "config.json", writeFile("config.json", "[1, 2]"),
                    "expected a JSON object at the top, got a list"},
        DamagedFile{"nesting without end", kQwen, "config.json",
                    writeFile("config.json", "{\"a\": " + std::string(1000, '[') + std::string(1000, ']') + "}"),
                    "config.json is not valid JSON: it nests deeper than 64 levels"},
        DamagedFile{"the top is null", kQwen, "config.json", writeFile("config.json", "null"),
                    "expected a JSON object at the top, got null"},
        DamagedFile{"the file is empty", kQwen, "config.json", writeFile("config.json", ""), "config.json is empty"},
        DamagedFile{"the file is only white space", kQwen, "config.json", writeFile("config.json", " \n\t"),
                    "config.json is empty"},
        DamagedFile{"a string is not UTF-8", kQwen, "config.json",
                    writeFile("config.json", "{\"model_type\": \"qw\xff\xfe" "en2\"}"), "ill-formed UTF-8"},
        DamagedFile{"bytes outside strings are not UTF-8", kQwen, "config.json",
                    writeFile("config.json", "{\"model_type\": \xc3\x28}"), "is not valid JSON"},
        DamagedFile{"a number overflows", kQwen, "config.json", writeFile("config.json", "{\"rope_theta\": 1e999}"),
                    "number overflow"},
        DamagedFile{"config.json is a FIFO", kQwen, "config.json", makeFifo("config.json"), "is not a regular file"},
        DamagedFile{"generation_config.json is a FIFO", kQwen, "generation_config.json",
                    makeFifo("generation_config.json"), "is not a regular file"},
        DamagedFile{"generation_config.json is a folder", kQwen, "generation_config.json",
                    [](const FolderCopy &f) { fs::create_directory(f.file("generation_config.json")); },
                    "is not a regular file"},
        DamagedFile{"generation_config.json is a list", kQwen, "generation_config.json",
                    writeFile("generation_config.json", "[2]"), "expected a JSON object at the top, got a list"},
        DamagedFile{"a generation end id is a float", kQwen, "generation_config.json",
                    writeFile("generation_config.json", R"({"eos_token_id": 2.5})"), "eos_token_id: expected an integer"},
        DamagedFile{"an index maps a tensor to a number", "qwen2-q4-g128-f16-sharded", "model.safetensors.index.json",
                    [](const FolderCopy &f) {
                        f.edit("model.safetensors.index.json", [](Json &i) { i["weight_map"]["model.norm.weight"] = 3; });
                    },
                    "weight_map.model.norm.weight: expected a string, got 3"},
        DamagedFile{"an index without a weight map", "qwen2-q4-g128-f16-sharded", "model.safetensors.index.json",
                    writeFile("model.safetensors.index.json", R"({"metadata": {}})"), "weight_map: is missing"},
        DamagedFile{"gemma4 text_config is a list", kGemma, "config.json", setKey("text_config", Json::array()),
                    "text_config: expected an object, got a list"},
        DamagedFile{"a gemma4 window that is negative", kGemma, "config.json", setTextKey("sliding_window", -512),
                    "text_config.sliding_window: " + kSize + "-512"},
        DamagedFile{"a gemma4 layer type that is not a string", kGemma, "config.json",
                    setTextKey("layer_types", Json{"sliding_attention", 1, "full_attention"}),
                    "text_config.layer_types[1]: expected \"sliding_attention\" or \"full_attention\", got 1"},
        DamagedFile{"a gemma4 rope type that is not a string", kGemma, "config.json",
                    [](const FolderCopy &f) {
                        f.edit("config.json", [](Json &c) {
                            c["text_config"]["rope_parameters"]["full_attention"]["rope_type"] = true;
                        });
                    },
                    "text_config.rope_parameters.full_attention.rope_type: expected a string, got true"},
        DamagedFile{"gemma4 global heads that do not divide the heads", kGemma, "config.json",
                    setTextKey("num_global_key_value_heads", 3), "text_config.num_global_key_value_heads: 3 does not divide"},
        DamagedFile{"a gemma4 soft cap below zero", kGemma, "config.json", setTextKey("final_logit_softcapping", -30.0),
                    "text_config.final_logit_softcapping: expected a number of at least 0, got -30.0"},
        DamagedFile{"a gemma4 top-level quantization is bad", kGemma, "config.json",
                    [](const FolderCopy &f) { f.edit("config.json", [](Json &c) { c["quantization"]["group_size"] = 48; }); },
                    "config.json: quantization.group_size: 48 is not supported"}),
    [](const auto &info) { return caseName(info.param.behaviour); });

TEST(ConfigFiles, NullOptionalKeysTakeTheirDefaults)
{
    // Published configs write absent settings as null.
    const FolderCopy folder(kQwen);
    folder.edit("config.json", [](Json &c) {
        c["rope_scaling"] = nullptr;
        c["head_dim"] = nullptr;
        c["sliding_window"] = nullptr;
        c["attention_bias"] = nullptr;
    });
    const auto model = LoadedModel::load(folder.path());
    const auto reference = referenceModel(kQwen);
    EXPECT_EQ(model->config().headDim, reference->config().headDim);
    EXPECT_EQ(model->config().ropeScaling.kind, RopeScaling::Kind::None);
    EXPECT_EQ(model->endOfSequenceIds(), reference->endOfSequenceIds());
}

TEST(ConfigFiles, AWindowLongerThanTheContextActsAsTheWholeContext)
{
    // The ring of a sliding-window layer is sized by the window: one of 2^30 positions must not
    // be allocated (or overflow) when the context holds only max_position_embeddings.
    const FolderCopy huge(kGemma);
    const FolderCopy whole(kGemma);
    huge.edit("config.json", [](Json &c) { c["text_config"]["sliding_window"] = 1 << 30; });
    whole.edit("config.json", [](Json &c) {
        c["text_config"]["sliding_window"] = c["text_config"]["max_position_embeddings"];
    });
    const std::vector<std::int32_t> prompt = loadExpected(kGemma).prompt;
    std::vector<std::vector<float>> logits;
    for (const FolderCopy *folder : {&huge, &whole}) {
        Generator generator(LoadedModel::load(folder->path()));
        generator.feed(prompt);
        logits.emplace_back(generator.logits().begin(), generator.logits().end());
    }
    EXPECT_EQ(logits[0], logits[1]);
}

// The vision configs: each reader given a copy of a reference file with one damage.
struct DamagedVisionFile
{
    const char *behaviour;
    const char *model;
    const char *file;
    std::function<void(Json &)> damage;
    const char *messagePart;
};

void loadVisionConfig(const fs::path &file)
{
    const Json json = readJsonFile(file);
    const std::string name = file.filename().string();
    if (name == "preprocessor_config.json")
        ImagePreprocessorConfig::fromFile(file);
    else if (name == "processor_config.json")
        Gemma4ImageConfig::fromFolder(file.parent_path());
    else if (json.value("model_type", "") == "gemma4")
        Gemma4VisionConfig::fromJson(json, file.string());
    else
        VisionTowerConfig::fromJson(json, file.string());
}

TEST(ConfigFiles, DamagedVisionConfigsFailNamingFileAndKey)
{
    const char *qwen = "qwen2_5_vl-q4-g64";
    const char *gemma = "gemma4-vision-tiny";
    const auto set = [](const char *object, const char *key, Json value) {
        return [=](Json &j) { (object[0] ? j[object] : j)[key] = value; };
    };
    const DamagedVisionFile cases[] = {
        {"a patch size that is a string", qwen, "config.json", set("vision_config", "patch_size", "14"),
         "config.json: vision_config.patch_size: expected an integer from 1 to 1024, got the string \"14\""},
        {"vision_config is a list", qwen, "config.json", set("", "vision_config", Json::array()),
         "vision_config: expected an object, got a list"},
        {"a negative depth", qwen, "config.json", set("vision_config", "depth", -4),
         "vision_config.depth: expected an integer from 1 to 1048576, got -4"},
        {"patches too large", qwen, "config.json",
         [](Json &j) {
             j["vision_config"]["patch_size"] = 1024;
             j["vision_config"]["temporal_patch_size"] = 1024;
         },
         "vision_config.patch_size: a patch of in_chans × temporal_patch_size × patch_size² values is too large"},
        {"block numbers that are floats", qwen, "config.json", set("vision_config", "fullatt_block_indexes", Json{1.0}),
         "vision_config.fullatt_block_indexes[0]: expected an integer from 0 to 3, got 1.0"},
        {"a pixel limit past any image", qwen, "preprocessor_config.json", set("", "min_pixels", std::int64_t(1) << 40),
         "min_pixels: expected an integer from 1 to 67108864, got 1099511627776"},
        {"a mean that is not numbers", qwen, "preprocessor_config.json", set("", "image_mean", Json{0.5, "x", 0.5}),
         "image_mean[1]: expected a number, got the string \"x\""},
        {"gemma4 heads that do not divide the width", gemma, "config.json",
         [](Json &j) {
             j["vision_config"].erase("head_dim");
             j["vision_config"]["num_attention_heads"] = 3;
         },
         "vision_config.num_attention_heads: 3 does not divide hidden_size (32) and head_dim is not given"},
        {"gemma4 text_config is missing", gemma, "config.json", [](Json &j) { j.erase("text_config"); },
         "config.json: text_config: is missing"},
        {"a gemma4 image token id that is negative", gemma, "config.json", set("", "image_token_id", -3),
         "image_token_id: expected an integer from 1 to 16777216, got -3"},
        {"a gemma4 tower rotary base that is a string", gemma, "config.json",
         [](Json &j) { j["vision_config"]["rope_parameters"]["rope_theta"] = "100"; },
         "vision_config.rope_parameters.rope_theta: expected a number above 0, got the string \"100\""},
        {"a gemma4 rescale factor of zero", gemma, "processor_config.json", set("image_processor", "rescale_factor", 0),
         "processor_config.json: image_processor.rescale_factor: expected a number above 0, got 0"},
        {"a gemma4 soft token budget that is huge", gemma, "processor_config.json",
         set("image_processor", "max_soft_tokens", 1 << 20),
         "image_processor.max_soft_tokens: expected an integer from 1 to 65536, got 1048576"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        const FolderCopy folder(c.model);
        folder.edit(c.file, c.damage);
        expectFailure([&] { loadVisionConfig(folder.file(c.file)); }, folder.file(c.file).string(), c.messagePart);
    }
}

} // namespace
} // namespace qm::engine::test
