#include "test_models.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/vision/gemma4_vision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

namespace qm::engine::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// scripts/reference/make_gemma4_vision_reference.py: a tiny tower, its images and outputs.
fs::path tinyTower()
{
    return fs::path(QM_TEST_DATA_DIR) / "gemma4-vision-tiny";
}

ThreadPool& testPool()
{
    static ThreadPool pool(3);
    return pool;
}

TEST(Gemma4Vision, MatchesTheNumPyReference)
{
    const auto reference = readJsonFile(tinyTower() / "reference.json");
    for (const auto precision : {ActivationPrecision::Float32, ActivationPrecision::Int8}) {
        const auto folder = Gemma4VisionFolder::open(tinyTower(), precision);
        const int width = folder.tower->config().textHiddenSize;
        for (const auto& image : reference.at("images")) {
            const ImageSize size{image.at("height").get<int>(), image.at("width").get<int>()};
            SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) +
                         (precision == ActivationPrecision::Int8 ? " int8" : " float32"));
            const auto rgb = formulaPixels(size.width, size.height, false);

            const Gemma4Pixels pixels = preprocessGemma4Image(rgb, size, folder.imageConfig);
            const ImageSize target{image.at("target")[0].get<int>(), image.at("target")[1].get<int>()};
            ASSERT_EQ(pixels.size, target);
            // Resampled levels may round the other way where float32 and float64 straddle a half;
            // the embeddings are then compared from the reference's levels.
            const auto levels = image.at("pixels").get<std::vector<int>>();
            ASSERT_EQ(levels.size(), pixels.planes.size());
            Gemma4Pixels referencePixels{target, {}};
            int differing = 0;
            for (std::size_t i = 0; i < levels.size(); ++i) {
                ASSERT_NEAR(pixels.planes[i] * 255.0f, float(levels[i]), 1.001f) << "value " << i;
                differing += std::abs(pixels.planes[i] * 255.0f - float(levels[i])) > 1e-3f;
                referencePixels.planes.push_back(float(levels[i]) / 255.0f);
            }
            EXPECT_LT(differing, int(levels.size()) / 100);

            const auto expected = image.at(precision == ActivationPrecision::Int8 ? "embeddings_int8" : "embeddings")
                                      .get<std::vector<float>>();
            const ImageEmbeddings embeddings = differing ? folder.tower->encode(referencePixels, testPool())
                                                         : folder.encode(rgb, size, testPool());
            EXPECT_EQ(gemma4SoftTokenCount(size, folder.imageConfig), int(expected.size()) / width);
            EXPECT_EQ(embeddings.tokens, int(expected.size()) / width);
            EXPECT_EQ(embeddings.width, width);
            ASSERT_EQ(embeddings.rows.size(), expected.size());
            EXPECT_LT(maxDifference(embeddings.rows, expected), 5e-4f);
        }
    }
}

TEST(Gemma4Vision, SizesImagesLikeTheReferenceProcessor)
{
    const Gemma4ImageConfig real; // the 31B's: patch 16, pooling 3, 280 soft tokens
    const auto reference = readJsonFile(tinyTower() / "reference.json");
    for (const auto& c : reference.at("sizes_31b")) {
        const ImageSize size{c.at("height").get<int>(), c.at("width").get<int>()};
        const ImageSize target = gemma4ImageSize(size, real);
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        EXPECT_EQ(target, (ImageSize{c.at("target")[0].get<int>(), c.at("target")[1].get<int>()}));
        EXPECT_LE(target.height / 16 * (target.width / 16), 280 * 9);
    }
    EXPECT_THROW(gemma4ImageSize({0, 10}, real), EngineError);
}

TEST(Gemma4Vision, ReadsThePublishedConfig)
{
    // The vision part of gemma-4-31B-it's config.json as published, trimmed of keys the tower ignores.
    const auto config = Gemma4VisionConfig::fromJson(Json::parse(R"({
        "model_type": "gemma4", "image_token_id": 258880, "boi_token_id": 255999, "eoi_token_id": 258882,
        "text_config": {"model_type": "gemma4_text", "hidden_size": 5376, "use_bidirectional_attention": "vision"},
        "vision_config": {"attention_bias": false, "attention_dropout": 0.0, "default_output_length": 280,
            "dtype": "bfloat16", "global_head_dim": 72, "head_dim": 72, "hidden_activation": "gelu_pytorch_tanh",
            "hidden_size": 1152, "intermediate_size": 4304, "max_position_embeddings": 131072,
            "model_type": "gemma4_vision", "num_attention_heads": 16, "num_hidden_layers": 27,
            "num_key_value_heads": 16, "patch_size": 16, "pooling_kernel_size": 3,
            "position_embedding_size": 10240, "rms_norm_eps": 1e-06,
            "rope_parameters": {"rope_theta": 100.0, "rope_type": "default"}, "standardize": true,
            "use_clipped_linears": false}})"),
                                                     "config.json");
    EXPECT_EQ(config.hiddenSize, 1152);
    EXPECT_EQ(config.layerCount, 27);
    EXPECT_EQ(config.headCount * config.headDim, 1152);
    EXPECT_EQ(config.intermediateSize, 4304);
    EXPECT_EQ(config.positionTableSize, 10240);
    EXPECT_EQ(config.textHiddenSize, 5376);
    EXPECT_TRUE(config.standardize);
    EXPECT_DOUBLE_EQ(config.ropeTheta, 100.0);
    EXPECT_EQ(config.imageTokens.image, 258880);
    EXPECT_EQ(config.imageTokens.begin, 255999);
    EXPECT_EQ(config.imageTokens.end, 258882);
    EXPECT_NO_THROW(config.checkImageConfig(Gemma4ImageConfig{}, "processor_config.json"));
}

TEST(Gemma4Vision, ReadsNestedAndFlatProcessorConfigs)
{
    const auto nested = Gemma4ImageConfig::fromJson(Json::parse(
        R"({"image_processor": {"patch_size": 14, "pooling_kernel_size": 2, "max_soft_tokens": 70,
            "do_rescale": true, "rescale_factor": 0.5}, "image_seq_length": 70})"));
    EXPECT_EQ(nested.patchSize, 14);
    EXPECT_EQ(nested.poolingKernelSize, 2);
    EXPECT_EQ(nested.maxSoftTokens, 70);
    EXPECT_DOUBLE_EQ(nested.rescaleFactor, 0.5);
    const auto flat = Gemma4ImageConfig::fromJson(Json::parse(R"({"patch_size": 8, "do_rescale": false})"));
    EXPECT_EQ(flat.patchSize, 8);
    EXPECT_EQ(flat.maxSoftTokens, 280);
    EXPECT_DOUBLE_EQ(flat.rescaleFactor, 1.0);
    for (const char* bad : {R"([])", R"({"image_processor": 3})", R"({"patch_size": 0})", R"({"max_soft_tokens": "280"})",
                            R"({"rescale_factor": -1})", R"({"do_rescale": "yes"})"})
        EXPECT_THROW(Gemma4ImageConfig::fromJson(Json::parse(bad)), EngineError) << bad;
}

// A copy of the tiny tower whose config or processor config can be changed (the weights with
// rewriteWeights).
class BrokenTower
{
public:
    BrokenTower()
    {
        for (const auto& entry : fs::directory_iterator(tinyTower()))
            fs::copy_file(entry.path(), m_folder.path() / entry.path().filename());
    }

    void editConfig(const std::string& file, const std::function<void(Json&)>& edit)
    {
        Json json = readJsonFile(m_folder.path() / file);
        edit(json);
        std::ofstream(m_folder.path() / file) << json.dump();
    }

    const fs::path& path() const { return m_folder.path(); }

private:
    TempFolder m_folder;
};

TEST(Gemma4Vision, RefusesBrokenFoldersNamingTheFault)
{
    struct Case {
        const char* what;
        std::function<void(BrokenTower&)> breakIt;
        const char* expected; // part of the message
    };
    const Case cases[] = {
        {"no vision_config", [](BrokenTower& t) { t.editConfig("config.json", [](Json& j) { j.erase("vision_config"); }); },
         "config.json: vision_config: is missing"},
        {"odd head size",
         [](BrokenTower& t) { t.editConfig("config.json", [](Json& j) { j["vision_config"]["head_dim"] = 18; }); },
         "vision_config.head_dim: must be a multiple of 4"},
        {"clipped linears",
         [](BrokenTower& t) {
             t.editConfig("config.json", [](Json& j) { j["vision_config"]["use_clipped_linears"] = true; });
         },
         "use_clipped_linears"},
        {"processor patch size",
         [](BrokenTower& t) {
             t.editConfig("processor_config.json", [](Json& j) { j["image_processor"]["patch_size"] = 8; });
         },
         "patch size 8"},
        {"normalised images",
         [](BrokenTower& t) {
             t.editConfig("processor_config.json", [](Json& j) { j["image_processor"]["do_normalize"] = true; });
         },
         "processor_config.json: image_processor.do_normalize: is true"},
        {"damaged processor config",
         [](BrokenTower& t) { std::ofstream(t.path() / "processor_config.json") << "{\"image_processor\": "; },
         "processor_config.json"},
        {"missing tensor", [](BrokenTower& t) { rewriteWeights(t.path(), "vision_tower.encoder.layers.1.mlp.down_proj.linear.weight", std::nullopt); },
         "vision_tower.encoder.layers.1.mlp.down_proj.linear.weight"},
        {"missing scales beside codes",
         [](BrokenTower& t) { rewriteWeights(t.path(), "vision_tower.encoder.layers.0.self_attn.q_proj.linear.biases", std::nullopt); },
         "vision_tower.encoder.layers.0.self_attn.q_proj.linear.biases"},
        {"position table too small",
         [](BrokenTower& t) {
             rewriteWeights(t.path(), "vision_tower.patch_embedder.position_embedding_table", std::vector<std::int64_t>{2, 8, 32});
         },
         "vision_tower.patch_embedder.position_embedding_table"},
        {"projector of the wrong width",
         [](BrokenTower& t) {
             t.editConfig("config.json", [](Json& j) { j["text_config"]["hidden_size"] = 32; });
         },
         "embed_vision.embedding_projection"},
        {"scales without quantization settings",
         [](BrokenTower& t) { t.editConfig("config.json", [](Json& j) { j.erase("quantization"); }); },
         "the config has no \"quantization\" for it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BrokenTower tower;
        c.breakIt(tower);
        try {
            Gemma4VisionFolder::open(tower.path(), ActivationPrecision::Float32);
            ADD_FAILURE() << "loaded";
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(Gemma4Vision, RefusesImagesItCannotEncode)
{
    const auto folder = Gemma4VisionFolder::open(tinyTower(), ActivationPrecision::Float32);
    const auto rgb = formulaPixels(40, 24, false);
    // Pixels that do not match the stated size.
    EXPECT_THROW(folder.encode(rgb, ImageSize{24, 41}, testPool()), EngineError);
    EXPECT_THROW(folder.encode(std::span(rgb.data(), 0), ImageSize{0, 0}, testPool()), EngineError);
    // A strip kept one pooling window high becomes wider than the tower's 16 positions.
    const auto strip = formulaPixels(400, 8, false);
    try {
        folder.encode(strip, ImageSize{8, 400}, testPool());
        ADD_FAILURE() << "encoded";
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("exceeds the 16 positions"), std::string::npos) << e.what();
    }
    // Preprocessed pixels that are not whole pooling windows.
    const Gemma4Pixels ragged{{12, 40}, std::vector<float>(3 * 12 * 40, 0.5f)};
    EXPECT_THROW(folder.tower->encode(ragged, testPool()), EngineError);
}

} // namespace
} // namespace qm::engine::test
