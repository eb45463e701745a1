/*
 * Checks the image preprocessing against stored reference values and against input it must refuse.
 * The reference test takes each case from a JSON file through config parsing, the resize rule and
 * patch cutting, so the first check that fails shows which stage went wrong. The other tests need
 * no data file: they parse small inline configs and pass sizes or buffers at the edge of what is
 * accepted, expecting EngineError beyond it.
 */
#include "test_models.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/vision/image_preprocessor.h"

#include <gtest/gtest.h>

namespace qm::engine::test {
namespace {

TEST(ImagePreprocessor, MatchesTheNumPyReference)
{
    const auto cases = readJsonFile(std::filesystem::path(QM_TEST_DATA_DIR) / "image_preprocess_reference.json");
    // An empty list would skip the loop and let the test pass without comparing anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const auto config = ImagePreprocessorConfig::fromJson(c.at("config"));
        const ImageSize size{c.at("height").get<int>(), c.at("width").get<int>()};
        const ImageSize resized{c.at("resized")[0].get<int>(), c.at("resized")[1].get<int>()};
        EXPECT_EQ(smartResize(size, config), resized);

        // ImageSize holds the height first, while formulaPixels takes the width first.
        const ImagePatches patches =
            preprocessImage(formulaPixels(size.width, size.height, c.at("grey").get<bool>()), size, config);
        // These checks stop the test on a mismatch because the row offsets below rely on the
        // layout. With patch size 14 and temporal size 2, a row holds 3 * 2 * 14 * 14 = 1176
        // floats.
        ASSERT_EQ(patches.gridT, 1);
        ASSERT_EQ(patches.gridH, c.at("grid")[0].get<int>());
        ASSERT_EQ(patches.gridW, c.at("grid")[1].get<int>());
        ASSERT_EQ(patches.rowLength, 3 * config.temporalPatchSize * config.patchSize * config.patchSize);
        // The reference keeps only selected patch rows: expected[i] belongs to patch rows[i], not
        // to patch i, and each index must lie inside the grid.
        const auto rows = c.at("rows").get<std::vector<std::size_t>>();
        const auto expected = c.at("values").get<std::vector<std::vector<float>>>();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::span<const float> row(patches.values.data() + rows[i] * std::size_t(patches.rowLength),
                                             std::size_t(patches.rowLength));
            ASSERT_EQ(expected[i].size(), row.size());
            EXPECT_LT(maxDifference(row, expected[i]), 2e-4f) << "row " << rows[i];
        }
    }
}

TEST(ImagePreprocessor, ReadsTheConfigAndRefusesBadValues)
{
    // Newer folders give the pixel limits as "size".
    const auto config = ImagePreprocessorConfig::fromJson(nlohmann::ordered_json::parse(
        R"({"patch_size": 14, "merge_size": 2, "temporal_patch_size": 2,
            "size": {"shortest_edge": 3136, "longest_edge": 12845056},
            "image_mean": [0.5, 0.5, 0.5], "image_std": [0.25, 0.25, 0.25]})"));
    // Despite their key names, the two edges are read as pixel counts: 3136 is 56 * 56.
    EXPECT_EQ(config.minPixels, 3136);
    EXPECT_EQ(config.maxPixels, 12845056);
    EXPECT_EQ(config.std[1], 0.25f);

    const char* bad[][2] = {
        {R"([1, 2])", "preprocessor_config.json: expected a JSON object at the top, got a list"},
        {R"({"patch_size": 0})", "patch_size: expected an integer from 1 to 1024, got 0"},
        {R"({"merge_size": "2"})", "merge_size: expected an integer from 1 to 1024, got the string \"2\""},
        {R"({"image_std": [0.5, 0, 0.5]})", "image_std: expected three numbers above 0"},
        {R"({"image_mean": [0.5, 0.5]})", "image_mean: expected a list of 3 numbers, got a list"},
        {R"({"min_pixels": 5000, "max_pixels": 4000})", "min_pixels: 5000 is larger than max_pixels (4000)"},
        {R"({"max_pixels": -1})", "max_pixels: expected an integer from 1 to 67108864, got -1"},
    };
    for (const auto& [text, message] : bad) {
        SCOPED_TRACE(text);
        try {
            ImagePreprocessorConfig::fromJson(nlohmann::ordered_json::parse(text));
            // Records the failure without throwing, so the remaining bad configs still run.
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& error) {
            // Matches a substring, so the error may carry further text around the message.
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

TEST(ImagePreprocessor, RefusesImagesItCannotCut)
{
    const ImagePreprocessorConfig config;
    EXPECT_THROW(smartResize({0, 10}, config), EngineError);
    EXPECT_THROW(smartResize({1, 201}, config), EngineError); // more than 200 times wider than tall
    // A ratio of exactly 200 is still accepted; the limit itself is allowed.
    EXPECT_NO_THROW(smartResize({1, 200}, config));
    // A 2 x 2 image with three channels needs 12 bytes, so 11 is one short.
    EXPECT_THROW(preprocessImage(std::vector<std::uint8_t>(11), {2, 2}, config), EngineError);
}

} // namespace
} // namespace qm::engine::test
