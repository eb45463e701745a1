#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qm::engine {

// How a Qwen2-VL style vision tower wants its images: from the folder's preprocessor_config.json.
struct ImagePreprocessorConfig {
    int patchSize = 14;
    int mergeSize = 2;
    int temporalPatchSize = 2;
    std::int64_t minPixels = 56 * 56;
    std::int64_t maxPixels = 28 * 28 * 1280;
    std::array<float, 3> mean{0.48145466f, 0.4578275f, 0.40821073f};
    std::array<float, 3> std{0.26862954f, 0.26130258f, 0.27577711f};

    // Throws EngineError naming `source` and the key for a missing or out-of-range value.
    static ImagePreprocessorConfig fromJson(const nlohmann::ordered_json& json,
                                            const std::string& source = "preprocessor_config.json");
    static ImagePreprocessorConfig fromFile(const std::filesystem::path& file);
};

struct ImageSize {
    int height = 0;
    int width = 0;
    bool operator==(const ImageSize&) const = default;
};

// The size an image is resized to: each side a multiple of patch size × merge size, the area
// within the minimum and maximum pixels, the aspect ratio kept as closely as those allow.
// Throws EngineError for an empty image or one more than 200 times longer than it is wide.
ImageSize smartResize(ImageSize size, const ImagePreprocessorConfig& config);

// One image as the vision tower reads it: a grid of patches (one temporal step), one row per
// patch in merge-window order (row block, column block, row in block, column in block), each row
// channel-major, then temporal copy, then patch row and column.
struct ImagePatches {
    int gridT = 1;
    int gridH = 0;
    int gridW = 0;
    int rowLength = 0;         // 3 × temporal patch size × patch size²
    std::vector<float> values; // gridT × gridH × gridW rows of rowLength
};

// Resizes 8-bit RGB pixels (rows top to bottom) with the bicubic filter below: three channel
// planes of out.height × out.width values, clamped to [0, 255].
std::vector<float> resizeRgbBicubic(std::span<const std::uint8_t> rgb, ImageSize in, ImageSize out);

// Resizes 8-bit RGB pixels (rows top to bottom) with a bicubic filter widened when shrinking,
// scales them to [0, 1], normalises them with the config's mean and std and cuts them into patches.
ImagePatches preprocessImage(std::span<const std::uint8_t> rgb, ImageSize size, const ImagePreprocessorConfig& config);

} // namespace qm::engine
