#include "runtime/engine/vision/gemma4_image_processor.h"

#include "runtime/engine/config_reader.h"
#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qm::engine {

Gemma4ImageConfig Gemma4ImageConfig::fromJson(const nlohmann::ordered_json& json, const std::string& source)
{
    const ConfigReader top = ConfigReader::top(json, source);
    // processor_config.json nests the settings; a flat preprocessor_config.json holds them at the top.
    const ConfigReader reader = top.json().contains("image_processor") ? top.object("image_processor") : top;
    Gemma4ImageConfig config;
    config.patchSize = reader.optionalInt("patch_size", config.patchSize, 1, 1024);
    config.poolingKernelSize = reader.optionalInt("pooling_kernel_size", config.poolingKernelSize, 1, 64);
    config.maxSoftTokens = reader.optionalInt("max_soft_tokens", config.maxSoftTokens, 1, 1 << 16);
    config.rescaleFactor = reader.optionalPositiveNumber("rescale_factor", config.rescaleFactor);
    if (!reader.optionalBool("do_rescale", true))
        config.rescaleFactor = 1.0;
    // The tower maps [0, 1] to [-1, 1] itself; the Gemma 4 processor never normalises.
    if (reader.optionalBool("do_normalize", false))
        reader.fail("do_normalize", "is true; Gemma 4 images are only rescaled");
    return config;
}

Gemma4ImageConfig Gemma4ImageConfig::fromFolder(const std::filesystem::path& folder)
{
    for (const char* name : {"processor_config.json", "preprocessor_config.json"}) {
        const auto file = folder / name;
        std::error_code error;
        if (std::filesystem::exists(file, error)) {
            return fromJson(readJsonFile(file), file.string());
        }
    }
    return {};
}

ImageSize gemma4ImageSize(ImageSize size, const Gemma4ImageConfig& config)
{
    if (size.height < 1 || size.width < 1)
        throw EngineError("the image has no pixels");
    const double h = size.height, w = size.width;
    const double maxPatches = double(config.maxSoftTokens) * config.poolingKernelSize * config.poolingKernelSize;
    const double factor = std::sqrt(maxPatches * config.patchSize * config.patchSize / (h * w));
    const int side = config.sideMultiple();
    const int longest = config.maxSoftTokens * side;
    // Computed in double, the way the reference processor does, so that sizes agree exactly.
    int height = int(std::floor(factor * h / side)) * side;
    int width = int(std::floor(factor * w / side)) * side;
    if (height == 0 && width == 0)
        throw EngineError("the image of " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                          " pixels cannot be resized to any patch grid");
    if (height == 0) {
        height = side;
        width = int(std::min<double>(std::floor(w / h) * side, longest));
    } else if (width == 0) {
        width = side;
        height = int(std::min<double>(std::floor(h / w) * side, longest));
    }
    return {height, width};
}

int gemma4SoftTokenCount(ImageSize size, const Gemma4ImageConfig& config)
{
    const ImageSize target = gemma4ImageSize(size, config);
    return (target.height / config.sideMultiple()) * (target.width / config.sideMultiple());
}

Gemma4Pixels preprocessGemma4Image(std::span<const std::uint8_t> rgb, ImageSize size, const Gemma4ImageConfig& config)
{
    if (size.height < 1 || size.width < 1 || rgb.size() != std::size_t(size.height) * std::size_t(size.width) * 3)
        throw EngineError("the image's pixels do not match its size of " + std::to_string(size.width) + " x " +
                          std::to_string(size.height));
    Gemma4Pixels out;
    out.size = gemma4ImageSize(size, config);
    const std::size_t area = std::size_t(out.size.height) * std::size_t(out.size.width);
    if (out.size == size) {
        out.planes.resize(3 * area);
        for (std::size_t i = 0; i < area; ++i)
            for (std::size_t c = 0; c < 3; ++c)
                out.planes[c * area + i] = rgb[i * 3 + c];
    } else {
        out.planes = resizeRgbBicubic(rgb, size, out.size);
        for (float& v : out.planes)
            v = std::floor(v + 0.5f);
    }
    for (float& v : out.planes)
        v *= float(config.rescaleFactor);
    return out;
}

} // namespace qm::engine
