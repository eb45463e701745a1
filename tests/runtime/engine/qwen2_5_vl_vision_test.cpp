// The Qwen2.5-VL vision tower against the NumPy reference of the generated folder
// (scripts/reference/make_vl_test_model.py), and folders it must refuse.
#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/vision/qwen2_5_vl_vision.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace qm::engine::test {
namespace {

namespace fs = std::filesystem;

// Both the reference comparison and the damaged-folder cases start from this model. The error
// cases below depend on its dimensions: four vision blocks (indexes 0 to 3) and a block 1
// down_proj of shape [64, 96].
const char *const kFolder = "qwen2_5_vl-q4-g64";

// Parses the config afresh on each call, so an edit made to the folder beforehand is seen. The
// second argument is the label that error messages start with, as in "config.json: vision_config:
// is missing".
VisionTowerConfig towerConfig(const fs::path &folder)
{
    return VisionTowerConfig::fromJson(readJsonFile(folder / "config.json"), "config.json");
}

ImagePatches testImage(const fs::path &folder, int width, int height, bool grey)
{
    const auto config = ImagePreprocessorConfig::fromFile(folder / "preprocessor_config.json");
    // ImageSize takes the height first, while this helper and formulaPixels take the width first.
    // Swapping them would transpose the grid of a non-square image.
    const ImageSize size{height, width};
    return preprocessImage(formulaPixels(width, height, grey), size, config);
}

TEST(Qwen25VisionTower, MatchesTheNumPyReference)
{
    const fs::path folder = referenceModelPath(kFolder);
    const TensorStore store(folder);
    const Qwen25VisionTower tower(store, towerConfig(folder));
    ThreadPool pool(3);
    const auto cases = readJsonFile(folder / "vision_expected.json");
    // Stops an empty or shortened reference file from passing with few or no comparisons made.
    ASSERT_EQ(cases.size(), 2u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const ImagePatches patches =
            testImage(folder, c.at("width").get<int>(), c.at("height").get<int>(), c.at("grey").get<bool>());
        const auto grid = c.at("grid").get<std::vector<int>>();
        const auto expected = c.at("embeddings").get<std::vector<std::vector<float>>>();
        // Every kernel variant the machine runs (window lengths that are not multiples of the
        // vector width go through their tails).
        for (const KernelTable *table : availableKernelTables()) {
            SCOPED_TRACE(table->name);
            const ImageEmbeddings out = tower.encode(patches, pool, *table);
            EXPECT_EQ(std::vector<int>({out.gridT, out.gridH, out.gridW}), grid);
            // These are assertions, not expectations, because the loop below indexes expected[t]
            // and builds spans into out.rows from these sizes. Continuing after a mismatch could
            // read past the end of either.
            ASSERT_EQ(out.tokens, static_cast<int>(expected.size()));
            ASSERT_EQ(out.width, tower.config().outHiddenSize);
            ASSERT_EQ(out.rows.size(), static_cast<std::size_t>(out.tokens) * out.width);
            for (int t = 0; t < out.tokens; ++t) {
                // Rows lie back to back: with a width of 64, token 2 covers values 128 to 191.
                const std::span<const float> row(out.rows.data() + static_cast<std::size_t>(t) * out.width, out.width);
                ASSERT_EQ(expected[t].size(), row.size());
                // Compared within a tolerance because the reference comes from NumPy and kernel
                // variants may round differently, so bitwise equality can't be expected.
                EXPECT_LT(maxDifference(row, expected[t]), 5e-4f) << "token " << t;
            }
        }
    }
}

TEST(Qwen25VisionTower, RefusesPatchesOfAnotherLayout)
{
    const fs::path folder = referenceModelPath(kFolder);
    const TensorStore store(folder);
    const Qwen25VisionTower tower(store, towerConfig(folder));
    ThreadPool pool(1);
    // A well-formed input that each case below copies and alters in one field, so a refusal can be
    // traced to that field.
    ImagePatches patches = testImage(folder, 37, 23, false);

    ImagePatches wrongRow = patches;
    wrongRow.rowLength -= 1;
    EXPECT_THROW(tower.encode(wrongRow, pool), EngineError);

    ImagePatches oddGrid = patches;
    // Takes one row off an even patch height, leaving a row without a partner for its 2 x 2 unit.
    // The values are not shortened, so they no longer fit the grid either; checking the message
    // shows that the refusal was for the odd grid.
    oddGrid.gridH -= 1;
    try {
        tower.encode(oddGrid, pool);
        FAIL() << "an odd patch grid was encoded";
    } catch (const EngineError &e) {
        EXPECT_NE(std::string(e.what()).find("whole 2 x 2 units"), std::string::npos) << e.what();
    }

    ImagePatches shortValues = patches;
    // One float short, while the grid and row length still agree with each other.
    shortValues.values.pop_back();
    EXPECT_THROW(tower.encode(shortValues, pool), EngineError);
}

// One way to damage the model folder. The behaviour text becomes the test's name, and messagePart
// must occur somewhere in the resulting error.
struct BrokenTower
{
    const char *behaviour;
    std::function<void(const fs::path &)> damage;
    const char *messagePart;
};

class Qwen25VisionTowerErrorTest : public ::testing::TestWithParam<BrokenTower>
{
};

TEST_P(Qwen25VisionTowerErrorTest, FailsNamingTheFault)
{
    const TempFolder temp;
    const fs::path folder = temp.path() / "model";
    // Damage is done to a private copy, since the other tests read the reference folder too. The
    // destination does not exist yet, so the copy creates it with the files directly inside.
    fs::copy(referenceModelPath(kFolder), folder, fs::copy_options::recursive);
    GetParam().damage(folder);
    try {
        // Opening the store, parsing the config and building the tower all sit inside the try,
        // because a fault may surface in any of them.
        const TensorStore store(folder);
        const Qwen25VisionTower tower(store, towerConfig(folder));
        FAIL() << "the damaged folder loaded";
    } catch (const EngineError &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().messagePart), std::string::npos) << e.what();
    }
}

// Rewrites config.json with an edited vision section. The stream is a temporary, so it is flushed
// and closed when the statement ends, before the loader reads the file.
void editVisionConfig(const fs::path &folder, const std::function<void(nlohmann::ordered_json &)> &edit)
{
    auto config = readJsonFile(folder / "config.json");
    edit(config["vision_config"]);
    std::ofstream(folder / "config.json", std::ios::trunc) << config.dump();
}

// Weight cases pass nullopt for a tensor that must be absent, or a new shape for one that must be
// misshapen. The name generator passes the text through caseName because GoogleTest does not
// accept spaces or hyphens in test names.
INSTANTIATE_TEST_SUITE_P(
    Folders, Qwen25VisionTowerErrorTest,
    ::testing::Values(
        BrokenTower{"missing block bias",
                    [](const fs::path &f) { rewriteWeights(f, "vision_tower.blocks.2.attn.qkv.bias", std::nullopt); },
                    "vision_tower.blocks.2.attn.qkv.bias"},
        BrokenTower{"misshapen projection",
                    [](const fs::path &f) {
                        rewriteWeights(f, "vision_tower.blocks.1.mlp.down_proj.weight", std::vector<std::int64_t>{64, 95});
                    },
                    "vision_tower.blocks.1.mlp.down_proj.weight has shape [64, 95], expected [64, 96]"},
        BrokenTower{"conv weight in the unconverted channel-first layout",
                    [](const fs::path &f) {
                        // Moving the 3 channels to the last axis would give the same number of
                        // values, so an element count alone could not tell the two layouts apart.
                        rewriteWeights(f, "vision_tower.patch_embed.proj.weight", std::vector<std::int64_t>{64, 3, 2, 4, 4});
                    },
                    "vision_tower.patch_embed.proj.weight has shape [64, 3, 2, 4, 4]"},
        BrokenTower{"missing merger layer",
                    [](const fs::path &f) { rewriteWeights(f, "vision_tower.merger.mlp.2.weight", std::nullopt); },
                    "vision_tower.merger.mlp.2.weight"},
        BrokenTower{"missing vision config",
                    [](const fs::path &f) {
                        auto config = readJsonFile(f / "config.json");
                        // Erases the whole key. Going through editVisionConfig would not do, as
                        // its config["vision_config"] lookup inserts the key again when absent.
                        config.erase("vision_config");
                        std::ofstream(f / "config.json", std::ios::trunc) << config.dump();
                    },
                    "config.json: vision_config: is missing"},
        BrokenTower{"heads that do not split the width",
                    [](const fs::path &f) { editVisionConfig(f, [](auto &v) { v["num_heads"] = 5; }); },
                    "vision_config.num_heads: must split hidden_size"},
        BrokenTower{"full-attention block past the depth",
                    [](const fs::path &f) { editVisionConfig(f, [](auto &v) { v["fullatt_block_indexes"] = {1, 4}; }); },
                    "vision_config.fullatt_block_indexes[1]: expected an integer from 0 to 3, got 4"},
        BrokenTower{"window not made of whole units",
                    [](const fs::path &f) { editVisionConfig(f, [](auto &v) { v["window_size"] = 12; }); },
                    "vision_config.window_size: must be a multiple of"},
        BrokenTower{"deeper config than the weights",
                    [](const fs::path &f) {
                        editVisionConfig(f, [](auto &v) {
                            v["depth"] = 5;
                            // With depth 5, index 4 is in range, unlike in the depth 4 case above.
                            // The config therefore parses, and the failure comes from the weights,
                            // which have no block 4.
                            v["fullatt_block_indexes"] = {1, 4};
                        });
                    },
                    "vision_tower.blocks.4.norm1.weight"},
        BrokenTower{"another activation",
                    [](const fs::path &f) { editVisionConfig(f, [](auto &v) { v["hidden_act"] = "gelu"; }); },
                    "vision_config.hidden_act: \"gelu\" is not supported"}),
    [](const auto &info) { return caseName(info.param.behaviour); });

} // namespace
} // namespace qm::engine::test
