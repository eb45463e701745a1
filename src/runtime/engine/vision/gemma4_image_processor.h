#pragma once

#include "runtime/engine/vision/image_preprocessor.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qm::engine {

// How the Gemma 4 vision tower wants its images: the "image_processor" object of the folder's
// processor_config.json (or a flat preprocessor_config.json).
struct Gemma4ImageConfig {
    int patchSize = 16;
    int poolingKernelSize = 3;
    int maxSoftTokens = 280;
    double rescaleFactor = 1.0 / 255.0; // "do_normalize" must be false: the tower maps [0, 1] to [-1, 1]

    // Patches per side of a pooling window times the patch size: both sides are multiples of it.
    int sideMultiple() const { return patchSize * poolingKernelSize; }

    // Throws EngineError naming `source` and the key for a missing or out-of-range value.
    static Gemma4ImageConfig fromJson(const nlohmann::ordered_json& json,
                                      const std::string& source = "processor_config.json");
    // processor_config.json, else preprocessor_config.json, else the defaults above.
    static Gemma4ImageConfig fromFolder(const std::filesystem::path& folder);
};

// The size an image is resized to: the aspect ratio kept, each side a multiple of
// sideMultiple(), at most maxSoftTokens × pooling² patches. A side that would round to nothing
// keeps one pooling window. Throws EngineError for an empty image.
ImageSize gemma4ImageSize(ImageSize size, const Gemma4ImageConfig& config);

// How many soft tokens an image of this size becomes: one per pooling window of the resized image.
int gemma4SoftTokenCount(ImageSize size, const Gemma4ImageConfig& config);

// An image ready for the tower: channel planes (red, green, blue) of size.height × size.width
// values, rescaled.
struct Gemma4Pixels {
    ImageSize size;
    std::vector<float> planes;
};

// Resizes 8-bit RGB pixels (rows top to bottom) with the bicubic filter, rounds to whole 8-bit
// levels as an 8-bit image library does, then rescales. An image already of the target size is
// not resampled.
Gemma4Pixels preprocessGemma4Image(std::span<const std::uint8_t> rgb, ImageSize size, const Gemma4ImageConfig& config);

} // namespace qm::engine
