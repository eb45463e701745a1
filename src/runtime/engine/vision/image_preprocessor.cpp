#include "runtime/engine/vision/image_preprocessor.h"

#include "runtime/engine/config_reader.h"
#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qm::engine {

namespace {

// The largest pixel limit we take (about 8192 x 8192; the published configs stop near 12.8 million).
constexpr std::int64_t kMaxPixelLimit = std::int64_t(1) << 26;

std::array<float, 3> triple(const ConfigReader& reader, const char* key, std::array<float, 3> fallback, bool positive)
{
    if (!reader.has(key))
        return fallback;
    const std::vector<double> values = reader.requiredNumberList(key, 3);
    std::array<float, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        if (positive && !(values[i] > 0))
            reader.fail(key, "expected three numbers above 0, got " + reader.find(key)->dump());
        out[i] = float(values[i]);
    }
    return out;
}

// "min_pixels" / "max_pixels", or in newer folders "size": {"shortest_edge", "longest_edge"}.
std::int64_t pixelCount(const ConfigReader& reader, const char* key, const char* sizeKey, std::int64_t fallback)
{
    if (reader.has(key))
        return reader.requiredInteger(key, 1, kMaxPixelLimit);
    const ConfigReader::Json* size = reader.find("size");
    if (size && size->is_object())
        return reader.object("size").optionalInteger(sizeKey, fallback, 1, kMaxPixelLimit);
    return fallback;
}

// Python's round(): halves go to the even neighbour.
double roundHalfEven(double value)
{
    return std::nearbyint(value);
}

double cubic(double x)
{
    constexpr double a = -0.5;
    x = std::abs(x);
    if (x < 1)
        return ((a + 2) * x - (a + 3)) * x * x + 1;
    if (x < 2)
        return (((x - 5) * x + 8) * x - 4) * a;
    return 0;
}

// The taps of a one-dimensional resize from `in` to `out` samples: for each output sample the
// first input index and its normalised weights.
struct Taps {
    std::vector<int> first;
    std::vector<std::vector<float>> weights;
};

Taps resizeTaps(int in, int out)
{
    const double scale = double(in) / double(out);
    const double support = 2.0 * std::max(scale, 1.0);
    const double filterScale = std::max(scale, 1.0);
    Taps taps;
    for (int o = 0; o < out; ++o) {
        const double centre = (o + 0.5) * scale;
        const int lo = std::max(0, int(std::floor(centre - support + 0.5)));
        const int hi = std::min(in, int(std::floor(centre + support + 0.5)));
        std::vector<double> w;
        double sum = 0;
        for (int i = lo; i < hi; ++i) {
            w.push_back(cubic((i + 0.5 - centre) / filterScale));
            sum += w.back();
        }
        std::vector<float> normalised;
        for (double v : w)
            normalised.push_back(float(sum != 0 ? v / sum : 0));
        taps.first.push_back(lo);
        taps.weights.push_back(std::move(normalised));
    }
    return taps;
}

// Resized channel planes in [0, 255]: plane c holds out.height × out.width values.
std::vector<float> resizePlanes(std::span<const std::uint8_t> rgb, ImageSize in, ImageSize out)
{
    const Taps across = resizeTaps(in.width, out.width);
    const Taps down = resizeTaps(in.height, out.height);
    std::vector<float> rows(std::size_t(3) * std::size_t(in.height) * std::size_t(out.width));
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < in.height; ++y) {
            for (int x = 0; x < out.width; ++x) {
                float sum = 0;
                const auto& w = across.weights[std::size_t(x)];
                for (std::size_t k = 0; k < w.size(); ++k)
                    sum += w[k] * rgb[(std::size_t(y) * std::size_t(in.width) + std::size_t(across.first[std::size_t(x)]) + k) * 3 + std::size_t(c)];
                rows[(std::size_t(c) * std::size_t(in.height) + std::size_t(y)) * std::size_t(out.width) + std::size_t(x)] = sum;
            }
        }
    }
    std::vector<float> planes(std::size_t(3) * std::size_t(out.height) * std::size_t(out.width));
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < out.height; ++y) {
            const auto& w = down.weights[std::size_t(y)];
            for (int x = 0; x < out.width; ++x) {
                float sum = 0;
                for (std::size_t k = 0; k < w.size(); ++k)
                    sum += w[k] * rows[(std::size_t(c) * std::size_t(in.height) + std::size_t(down.first[std::size_t(y)]) + k) * std::size_t(out.width) + std::size_t(x)];
                planes[(std::size_t(c) * std::size_t(out.height) + std::size_t(y)) * std::size_t(out.width) + std::size_t(x)] =
                    std::clamp(sum, 0.0f, 255.0f);
            }
        }
    }
    return planes;
}

} // namespace

std::vector<float> resizeRgbBicubic(std::span<const std::uint8_t> rgb, ImageSize in, ImageSize out)
{
    return resizePlanes(rgb, in, out);
}

ImagePreprocessorConfig ImagePreprocessorConfig::fromJson(const nlohmann::ordered_json& json, const std::string& source)
{
    const ConfigReader reader = ConfigReader::top(json, source);
    ImagePreprocessorConfig config;
    config.patchSize = reader.optionalInt("patch_size", config.patchSize, 1, 1024);
    config.mergeSize = reader.optionalInt("merge_size", config.mergeSize, 1, 1024);
    config.temporalPatchSize = reader.optionalInt("temporal_patch_size", config.temporalPatchSize, 1, 1024);
    config.minPixels = pixelCount(reader, "min_pixels", "shortest_edge", config.minPixels);
    config.maxPixels = pixelCount(reader, "max_pixels", "longest_edge", config.maxPixels);
    if (config.minPixels > config.maxPixels)
        reader.fail("min_pixels", std::to_string(config.minPixels) + " is larger than max_pixels (" +
                                      std::to_string(config.maxPixels) + ")");
    config.mean = triple(reader, "image_mean", config.mean, false);
    config.std = triple(reader, "image_std", config.std, true);
    return config;
}

ImagePreprocessorConfig ImagePreprocessorConfig::fromFile(const std::filesystem::path& file)
{
    return fromJson(readJsonFile(file), file.string());
}

ImageSize smartResize(ImageSize size, const ImagePreprocessorConfig& config)
{
    if (size.height < 1 || size.width < 1)
        throw EngineError("the image has no pixels");
    const double h = size.height, w = size.width;
    if (std::max(h, w) / std::min(h, w) > 200)
        throw EngineError("the image is " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                          " pixels; one side may be at most 200 times the other");
    const double factor = double(config.patchSize) * config.mergeSize;
    double hBar = roundHalfEven(h / factor) * factor;
    double wBar = roundHalfEven(w / factor) * factor;
    if (hBar * wBar > double(config.maxPixels)) {
        const double beta = std::sqrt(h * w / double(config.maxPixels));
        hBar = std::max(factor, std::floor(h / beta / factor) * factor);
        wBar = std::max(factor, std::floor(w / beta / factor) * factor);
    } else if (hBar * wBar < double(config.minPixels)) {
        const double beta = std::sqrt(double(config.minPixels) / (h * w));
        hBar = std::ceil(h * beta / factor) * factor;
        wBar = std::ceil(w * beta / factor) * factor;
    }
    return {int(hBar), int(wBar)};
}

ImagePatches preprocessImage(std::span<const std::uint8_t> rgb, ImageSize size, const ImagePreprocessorConfig& config)
{
    if (size.height < 1 || size.width < 1 || rgb.size() != std::size_t(size.height) * std::size_t(size.width) * 3)
        throw EngineError("the image's pixels do not match its size of " + std::to_string(size.width) + " x " +
                          std::to_string(size.height));
    const ImageSize target = smartResize(size, config);
    const std::vector<float> planes = resizePlanes(rgb, size, target);

    const int p = config.patchSize, m = config.mergeSize, t = config.temporalPatchSize;
    ImagePatches out;
    out.gridH = target.height / p;
    out.gridW = target.width / p;
    out.rowLength = 3 * t * p * p;
    out.values.resize(std::size_t(out.gridH) * std::size_t(out.gridW) * std::size_t(out.rowLength));
    std::array<float, 3> scale{}, shift{};
    for (int c = 0; c < 3; ++c) {
        scale[std::size_t(c)] = 1.0f / (255.0f * config.std[std::size_t(c)]);
        shift[std::size_t(c)] = config.mean[std::size_t(c)] / config.std[std::size_t(c)];
    }
    float* row = out.values.data();
    for (int bh = 0; bh < out.gridH / m; ++bh) {
        for (int bw = 0; bw < out.gridW / m; ++bw) {
            for (int mh = 0; mh < m; ++mh) {
                for (int mw = 0; mw < m; ++mw) {
                    const int top = (bh * m + mh) * p, left = (bw * m + mw) * p;
                    for (int c = 0; c < 3; ++c) {
                        for (int copy = 0; copy < t; ++copy) {
                            for (int y = 0; y < p; ++y) {
                                for (int x = 0; x < p; ++x) {
                                    const float v = planes[(std::size_t(c) * std::size_t(target.height) + std::size_t(top + y)) *
                                                               std::size_t(target.width) + std::size_t(left + x)];
                                    *row++ = v * scale[std::size_t(c)] - shift[std::size_t(c)];
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    return out;
}

} // namespace qm::engine
