// Model folders that cannot be loaded give an error naming what is wrong.
#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/safetensors_writer.h"
#include "runtime/engine/shard_name.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace qm::engine::test {
namespace {

namespace fs = std::filesystem;

// Replaces the file's whole content with the given bytes, creating the file if it is absent.
// Binary mode keeps the bytes as they are, which the handmade weight files need: a changed byte
// would shift the header length or the data behind it.
void writeText(const fs::path &path, const std::string &text)
{
    // The stream is a temporary, so it is flushed and closed when this statement ends. A load that
    // follows directly reads the full text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Applies one change to config.json of a copied model folder: parses it, hands the tree to the
// callback by reference, then writes the result back over the old file. The other settings keep
// their values, so a load error can be traced to the edit.
void editConfig(const fs::path &folder, const std::function<void(nlohmann::ordered_json &)> &edit)
{
    auto config = readJsonFile(folder / "config.json");
    edit(config);
    writeText(folder / "config.json", config.dump());
}

// Builds the start of a safetensors file: eight length bytes, then the header text. The length is
// passed apart from the text so that a case can make them disagree: headerBytes(1000, "{}") gives
// a file of 10 bytes that announces a header of 1000.
std::string headerBytes(std::uint64_t length, const std::string &json)
{
    std::string bytes(8, '\0');
    // Writes the length with its lowest byte first, whatever the host's byte order; the cast keeps
    // the low 8 bits of each shift. 1000 is 0x3E8, so byte 0 becomes 0xE8, byte 1 becomes 0x03 and
    // the other six stay zero.
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(length >> (8 * i));
    return bytes + json;
}

// One way to break a model folder and the error it must give. A new case needs only a new entry in
// the list below, without another test body.
struct BrokenFolder
{
    // Completes the sentence "loaded a folder where ..." on failure and also feeds the test's
    // name. GoogleTest refuses duplicate names within a suite, so two cases must not share a text.
    const char *behaviour;
    const char *model;
    // Runs on a private copy of the model, so it may delete, replace or rewrite files there
    // freely.
    std::function<void(const fs::path &)> damage;
    // Looked up as a substring of the exception's text. Longer parts pin down the key, tensor or
    // shard that is named; a short one such as "missing" accepts more messages.
    const char *messagePart;
};

class LoaderErrorTest : public ::testing::TestWithParam<BrokenFolder>
{
};

// Copies the reference model, damages the copy and loads it. The case passes only if the load
// throws an EngineError whose text contains the expected part; an exception of another type is not
// caught here and fails the test.
TEST_P(LoaderErrorTest, FailsNamingTheFault)
{
    const BrokenFolder &c = GetParam();
    TempFolder temp;
    const fs::path folder = temp.path() / "model";
    // The target does not exist yet, so the copy creates it. Without the recursive option only the
    // files directly in the model folder are copied, and the reference model stays intact for the
    // other cases.
    fs::copy(referenceModelPath(c.model), folder);
    c.damage(folder);
    try {
        // The returned model is dropped, as only the exception matters. If nothing is thrown, the
        // next line records the failure and leaves the test.
        LoadedModel::load(folder);
        FAIL() << "loaded a folder where " << c.behaviour;
    } catch (const EngineError &e) {
        EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
}

// The model names choose the layout a damage function relies on: kSingle has all weights in
// model.safetensors, kSharded has two numbered shards and an index, kMoe has expert settings at
// the top level of its config, kGemma keeps its decoder settings under "text_config", and kVision
// keeps its decoder weights under "language_model.".
const char *const kSingle = "qwen2-q4-g64-tied";
const char *const kSharded = "qwen2-q4-g128-f16-sharded";
const char *const kMoe = "qwen3_moe-q4-g64-router8";
const char *const kGemma = "gemma4-moe-q4-g64-mixed8";
const char *const kVision = "qwen2_5_vl-q4-g64";

// Each damage aims at one check, so the file around it has to stay plausible enough to reach that
// check. The huge sizes also test the arithmetic: 320 × 2^30 is 343597383680 and 512 × 2^28 is
// 137438953472, both beyond 32 bits, and the message must show the exact product.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderErrorTest,
    ::testing::Values(
        BrokenFolder{"a shard is missing", kSharded,
                     [](const fs::path &f) { fs::remove(f / "model-00002-of-00002.safetensors"); },
                     "missing shard model-00002-of-00002.safetensors"},
        BrokenFolder{"the index names a tensor its shard lacks", kSharded,
                     [](const fs::path &f) {
                         auto index = readJsonFile(f / "model.safetensors.index.json");
                         // The shard named here exists, so the error has to come from looking up
                         // the tensor inside it and not from a missing file.
                         index["weight_map"]["model.extra.weight"] = "model-00001-of-00002.safetensors";
                         writeText(f / "model.safetensors.index.json", index.dump());
                     },
                     "tensor model.extra.weight is not in shard"},
        BrokenFolder{"the index points outside the folder", kSharded,
                     [](const fs::path &f) {
                         auto index = readJsonFile(f / "model.safetensors.index.json");
                         // Resolves to the temporary folder above the model, which the name alone
                         // must rule out.
                         index["weight_map"]["model.norm.weight"] = "../model.safetensors";
                         writeText(f / "model.safetensors.index.json", index.dump());
                     },
                     "outside the folder"},
        BrokenFolder{"the index names a shard with a NUL in its name", kSharded,
                     [](const fs::path &f) {
                         auto index = readJsonFile(f / "model.safetensors.index.json");
                         // The explicit length keeps what follows the NUL, where a plain C string
                         // would end: 32 characters of shard name, the NUL and "/x" make 35. The
                         // expected message shows the NUL as a question mark.
                         index["weight_map"]["model.norm.weight"] = std::string("model-00001-of-00002.safetensors\0/x", 35);
                         writeText(f / "model.safetensors.index.json", index.dump());
                     },
                     "names shard \"model-00001-of-00002.safetensors?/x\" outside the folder"},
        BrokenFolder{"the index names a shard with a backslash", kSharded,
                     [](const fs::path &f) {
                         // On POSIX a backslash is an ordinary character in a file name, so this
                         // creates a real file directly in the folder. The index entry then points
                         // to something that exists, and only a check of the name itself can
                         // refuse it.
                         fs::copy_file(f / "model-00001-of-00002.safetensors", f / "sub\\model.safetensors");
                         auto index = readJsonFile(f / "model.safetensors.index.json");
                         index["weight_map"]["model.norm.weight"] = "sub\\model.safetensors";
                         writeText(f / "model.safetensors.index.json", index.dump());
                     },
                     "names shard \"sub\\model.safetensors\" outside the folder"},
        BrokenFolder{"the index names the folder itself", kSharded,
                     [](const fs::path &f) {
                         auto index = readJsonFile(f / "model.safetensors.index.json");
                         // Exists and lies within reach, but is a directory, so a mere test for
                         // existence would let it through.
                         index["weight_map"]["model.norm.weight"] = ".";
                         writeText(f / "model.safetensors.index.json", index.dump());
                     },
                     "names shard \".\" outside the folder"},
        BrokenFolder{"the architecture is unknown", kSingle,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["model_type"] = "mamba"; }); },
                     "unknown architecture \"mamba\" (supported: qwen2, llama, qwen3, qwen3_moe, gemma4, qwen2_5_vl)"},
        BrokenFolder{"a gemma4 router's 8-bit entry is missing", kGemma,
                     [](const fs::path &f) {
                         // Without its own entry the router falls back to the model's 4-bit
                         // setting. Its 128 inputs then take 128 × 4 / 32 = 16 words per row,
                         // while the stored 8-bit weights have 128 × 8 / 32 = 32, and the shapes
                         // disagree.
                         editConfig(f, [](auto &c) { c["quantization"].erase("language_model.model.layers.1.router.proj"); });
                     },
                     "language_model.model.layers.1.router.proj.weight has shape [8, 32], expected [8, 16]"},
        BrokenFolder{"gemma4 layer types of another length", kGemma,
                     [](const fs::path &f) {
                         // A list of one type against three layers: the value has the right kind,
                         // and only its length is wrong.
                         editConfig(f, [](auto &c) { c["text_config"]["layer_types"] = {"full_attention"}; });
                     },
                     "text_config.layer_types: expected a list of one type per layer (3), got a list"},
        BrokenFolder{"gemma4 per-layer input embeddings", kGemma,
                     [](const fs::path &f) {
                         editConfig(f, [](auto &c) { c["text_config"]["hidden_size_per_layer_input"] = 256; });
                     },
                     "text_config.hidden_size_per_layer_input: is not supported"},
        BrokenFolder{"gemma4 partial rotary of the default kind", kGemma,
                     [](const fs::path &f) {
                         editConfig(f, [](auto &c) {
                             // The entry's rope type stays as it was, so the factor would have no
                             // effect. The load must report it instead of silently ignoring it.
                             c["text_config"]["rope_parameters"]["sliding_attention"]["partial_rotary_factor"] = 0.5;
                         });
                     },
                     "text_config.rope_parameters.sliding_attention.partial_rotary_factor: is read only with rope_type"},
        BrokenFolder{"gemma4 attention both ways for every token", kGemma,
                     [](const fs::path &f) {
                         editConfig(f, [](auto &c) { c["text_config"]["use_bidirectional_attention"] = "all"; });
                     },
                     "text_config.use_bidirectional_attention: expected \"vision\" or null, got the string \"all\""},
        BrokenFolder{"gemma4 experts without a count", kGemma,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["text_config"].erase("top_k_experts"); }); },
                     "text_config.top_k_experts: is missing"},
        BrokenFolder{"a router's 8-bit entry is missing", kMoe,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["quantization"].erase("model.layers.0.mlp.gate"); }); },
                     "model.layers.0.mlp.gate.weight has shape [8, 32], expected [8, 16]"},
        BrokenFolder{"the expert count disagrees with the stacked weights", kMoe,
                     [](const fs::path &f) {
                         // 4 x 128 x 16 and 8 x 64 x 16 both hold 8192 elements, so a comparison
                         // of sizes alone would miss this. The shapes have to be compared
                         // dimension by dimension.
                         rewriteWeights(f, "model.layers.0.mlp.switch_mlp.up_proj.weight",
                                        std::vector<std::int64_t>{4, 128, 16});
                     },
                     "model.layers.0.mlp.switch_mlp.up_proj.weight has shape [4, 128, 16], expected [8, 64, 16] "
                     "(4-bit, group size 64, 8 x 64 x 128)"},
        BrokenFolder{"more experts per token than experts", kMoe,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["num_experts_per_tok"] = 9; }); },
                     "num_experts_per_tok: 9 exceeds num_experts (8)"},
        BrokenFolder{"a dense layer number is out of range", kMoe,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["mlp_only_layers"] = {1, 3}; }); },
                     "mlp_only_layers[1]: expected an integer from 0 to 2, got 3"},
        BrokenFolder{"a qwen3_moe config has no experts", kMoe,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c.erase("num_experts"); }); },
                     "qwen3_moe config.json has no \"num_experts\""},
        BrokenFolder{"shared experts are asked for", kMoe,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["shared_expert_intermediate_size"] = 64; }); },
                     "shared_expert_intermediate_size: is not supported"},
        BrokenFolder{"the quantization mode is not affine", kMoe,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["quantization"]["mode"] = "mxfp4"; }); },
                     "quantization.mode: \"mxfp4\" is not supported (supported is \"affine\")"},
        BrokenFolder{"a key norm is missing", kMoe,
                     [](const fs::path &f) { rewriteWeights(f, "model.layers.2.self_attn.k_norm.weight", std::nullopt); },
                     "missing tensor model.layers.2.self_attn.k_norm.weight"},
        BrokenFolder{"the multimodal rotary sections do not cover a head", kVision,
                     [](const fs::path &f) {
                         // The sections add up to 4 + 6 + 5 = 15, one short of the 16 that half a
                         // head needs.
                         editConfig(f, [](auto &c) { c["rope_scaling"]["mrope_section"] = {4, 6, 5}; });
                     },
                     "rope_scaling.mrope_section: must add up to head_dim / 2 (16)"},
        BrokenFolder{"a vision-language decoder has no multimodal rotary sections", kVision,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c.erase("rope_scaling"); }); },
                     "qwen2_5_vl config.json has no rope_scaling \"mrope_section\""},
        BrokenFolder{"the decoder's weights are not under language_model.", kVision,
                     [](const fs::path &f) { rewriteWeights(f, "language_model.model.norm.weight", std::nullopt); },
                     "missing tensor language_model.model.norm.weight"},
        BrokenFolder{"config.json is missing", kSingle, [](const fs::path &f) { fs::remove(f / "config.json"); },
                     "missing"},
        BrokenFolder{"config.json is a folder", kSingle,
                     [](const fs::path &f) {
                         // The file has to go first, because a directory cannot be created under a
                         // name that is taken. Afterwards config.json exists but cannot be read as
                         // a file.
                         fs::remove(f / "config.json");
                         fs::create_directory(f / "config.json");
                     },
                     "is not a regular file"},
        BrokenFolder{"config.json is not JSON", kSingle, [](const fs::path &f) { writeText(f / "config.json", "{\"hidden"); },
                     "is not valid JSON"},
        BrokenFolder{"a required key is missing", kSingle,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c.erase("num_hidden_layers"); }); },
                     "config.json: num_hidden_layers: is missing"},
        BrokenFolder{"the bit width is unsupported", kSingle,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["quantization"]["bits"] = 3; }); },
                     "quantization.bits: 3 is not supported (supported are 4 and 8)"},
        BrokenFolder{"the config's sizes disagree with the weights", kSingle,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["intermediate_size"] = 384; }); },
                     "model.layers.0.mlp.gate_proj.weight has shape [256, 16], expected [384, 16]"},
        BrokenFolder{"a billion layers", kSingle,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["num_hidden_layers"] = 1000000000; }); },
                     "config.json: num_hidden_layers: 1000000000 layers, but the weights hold only 56 tensors"},
        BrokenFolder{"a billion gemma4 layers", kGemma,
                     [](const fs::path &f) {
                         editConfig(f, [](auto &c) {
                             c["text_config"]["num_hidden_layers"] = 1000000000;
                             // The list still holds three types, and its length could be refused
                             // before the layer count is compared with the weights. Erasing it
                             // leaves the count as the only fault.
                             c["text_config"].erase("layer_types");
                         });
                     },
                     "config.json: text_config.num_hidden_layers: 1000000000 layers, but the weights hold only"},
        BrokenFolder{"a hidden size of 2^30", kSingle,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["hidden_size"] = 1 << 30; }); },
                     "config.json: vocab_size: the embedding (vocab_size × hidden_size) would need 343597383680 "
                     "weights, more than the weight files hold"},
        BrokenFolder{"a gemma4 global head size of 2^28", kGemma,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["text_config"]["global_head_dim"] = 1 << 28; }); },
                     "config.json: text_config.global_head_dim: a query projection (num_attention_heads × global_head_dim "
                     "× hidden_size) would need 137438953472 weights"},
        BrokenFolder{"a head size of 2^28", kSingle,
                     [](const fs::path &f) { editConfig(f, [](auto &c) { c["head_dim"] = 1 << 28; }); },
                     "config.json: hidden_size: a query projection (num_attention_heads × head_dim × hidden_size) "
                     "would need 137438953472 weights"},
        BrokenFolder{"a tensor has the wrong shape", kSingle,
                     [](const fs::path &f) {
                         // Scales have one column per group: 128 inputs in groups of 64 make 2
                         // columns, and the rewritten tensor has 1.
                         rewriteWeights(f, "model.layers.1.self_attn.k_proj.scales", std::vector<std::int64_t>{64, 1});
                     },
                     "model.layers.1.self_attn.k_proj.scales has shape [64, 1], expected [64, 2]"},
        BrokenFolder{"a tensor is missing", kSingle,
                     [](const fs::path &f) { rewriteWeights(f, "model.layers.1.self_attn.q_proj.bias", std::nullopt); },
                     "missing tensor model.layers.1.self_attn.q_proj.bias"},
        BrokenFolder{"there are no weights", kSingle, [](const fs::path &f) { fs::remove(f / "model.safetensors"); },
                     "no weights"},
        BrokenFolder{"the weights are a folder", kSingle,
                     [](const fs::path &f) {
                         fs::remove(f / "model.safetensors");
                         fs::create_directory(f / "model.safetensors");
                     },
                     "is not a regular file"},
        BrokenFolder{"the weights file is a FIFO", kSingle,
                     [](const fs::path &f) {
                         // Frees the name for the FIFO. Opening a FIFO for reading normally blocks
                         // until a writer appears, so the file's type must be checked before it is
                         // opened, or this case would hang.
                         fs::remove(f / "model.safetensors");
                         ::mkfifo((f / "model.safetensors").c_str(), 0600);
                     },
                     "is not a regular file"},
        BrokenFolder{"the weights file is a link to a device", kSingle,
                     [](const fs::path &f) {
                         fs::remove(f / "model.safetensors");
                         // The link is an ordinary entry in the folder, but its target yields
                         // zeros without end. The type that counts is the target's, not the
                         // link's.
                         fs::create_symlink("/dev/zero", f / "model.safetensors");
                     },
                     "is not a regular file"},
        BrokenFolder{"the header length exceeds the file", kSingle,
                     [](const fs::path &f) { writeText(f / "model.safetensors", headerBytes(1000, "{}")); },
                     "header length 1000 exceeds the file"},
        BrokenFolder{"the header is not JSON", kSingle,
                     [](const fs::path &f) { writeText(f / "model.safetensors", headerBytes(4, "{\"a\"")); },
                     "header is not valid JSON"},
        BrokenFolder{"a tensor lies beyond the data", kSingle,
                     [](const fs::path &f) {
                         // The header is consistent in itself: 128 values of 4 bytes fill exactly
                         // the 512 bytes from offset 0 to 512. Only the data behind it is too
                         // short.
                         const std::string json = R"({"model.norm.weight":{"dtype":"F32","shape":[128],"data_offsets":[0,512]}})";
                         // The length is the header's true size, so parsing succeeds and the
                         // bounds check is reached; 100 bytes follow where the tensor claims 512.
                         writeText(f / "model.safetensors", headerBytes(json.size(), json) + std::string(100, '\0'));
                     },
                     "tensor model.norm.weight lies outside the file"},
        BrokenFolder{"the file is truncated", kSingle,
                     [](const fs::path &f) { fs::resize_file(f / "model.safetensors", 5); },
                     "shorter than its header"}),
    [](const auto &info) { return caseName(info.param.behaviour); });

// Tests the name rule directly, without a folder on disk. "." and ".." are refused as whole names
// only, so "..model.safetensors" passes, while a slash, a backslash or a NUL anywhere in these
// names is enough for refusal.
TEST(Loader, ShardNamesArePlainFileNamesInTheFolder)
{
    // The name with a NUL is given its length, as the view would otherwise end after
    // "model.safetensors" and be accepted: 17 characters, the NUL and ".json" make 23.
    const std::pair<std::string_view, bool> cases[] = {
        {"model-00001-of-00002.safetensors", true}, {"weights.bin", true}, {"..model.safetensors", true},
        {"", false}, {".", false}, {"..", false}, {"sub/model.safetensors", false}, {"/model.safetensors", false},
        {"sub\\model.safetensors", false}, {std::string_view("model.safetensors\0.json", 23), false},
    };
    for (const auto &[name, accepted] : cases)
        EXPECT_EQ(isShardFileName(name), accepted) << name;
}

// A path that does not exist and a path to a regular file must both end in an EngineError, not in
// a filesystem exception. The message is left open here.
TEST(Loader, MissingFolderAndFileInsteadOfFolder)
{
    TempFolder temp;
    EXPECT_THROW(LoadedModel::load(temp.path() / "absent"), EngineError);
    writeText(temp.path() / "file", "x");
    EXPECT_THROW(LoadedModel::load(temp.path() / "file"), EngineError);
}

// File names on POSIX are bytes and need not be valid text. The loader must accept the weights
// under a name other than model.safetensors and keep that name unchanged.
TEST(Loader, AWeightFileWhoseNameIsNotUtf8Loads)
{
    TempFolder temp;
    const fs::path folder = temp.path() / "model";
    fs::copy(referenceModelPath(kSingle), folder);
    // The bytes 0xFF and 0xFE do not occur in valid UTF-8, so a conversion of the path to checked
    // text would fail or alter it.
    fs::rename(folder / "model.safetensors", folder / "w\xff\xfe.safetensors");
    const auto model = LoadedModel::load(folder);
    // Compares the file name recorded with a tensor, which shows that the bytes came through
    // loading without replacement characters.
    EXPECT_EQ(model->folder().tensors().require("model.norm.weight").file.filename(), "w\xff\xfe.safetensors");
}

// Both files may name tokens that end a sequence, and the model must stop at the ids of either
// one.
TEST(Loader, FolderEndIdsJoinConfigAndGenerationConfig)
{
    TempFolder temp;
    const fs::path folder = temp.path() / "model";
    fs::copy(referenceModelPath(kSingle), folder);
    // Replaces a generation config the copy may already have, so 3 and 9 are its only ids. The 2
    // expected below therefore comes from config.json, and the comparison also fixes the order of
    // the joined list.
    writeText(folder / "generation_config.json", R"({"eos_token_id": [3, 9]})");
    const auto model = LoadedModel::load(folder);
    EXPECT_EQ(model->endOfSequenceIds(), (std::vector<std::int32_t>{2, 3, 9}));
}

} // namespace
} // namespace qm::engine::test
