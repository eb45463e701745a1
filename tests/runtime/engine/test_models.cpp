#include "test_models.h"

#include "runtime/engine/json_file.h"
#include "runtime/engine/safetensors.h"
#include "runtime/engine/safetensors_writer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace qm::engine::test {

namespace fs = std::filesystem;

std::vector<std::string> referenceModelNames()
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(QM_TEST_DATA_DIR)) {
        if (entry.is_directory() && fs::exists(entry.path() / "expected.json"))
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

fs::path referenceModelPath(const std::string &name)
{
    return fs::path(QM_TEST_DATA_DIR) / name;
}

Expected loadExpected(const std::string &name, ActivationPrecision precision)
{
    const auto json = readJsonFile(referenceModelPath(name) / "expected.json");
    const bool int8 = precision == ActivationPrecision::Int8 && json.contains("logits_int8");
    return Expected{json.at("prompt").get<std::vector<std::int32_t>>(),
                    json.at(int8 ? "logits_int8" : "logits").get<std::vector<std::vector<float>>>(),
                    json.at(int8 ? "greedy_int8" : "greedy").get<std::vector<std::int32_t>>()};
}

std::shared_ptr<const LoadedModel> referenceModel(const std::string &name, ActivationPrecision precision)
{
    static std::mutex mutex;
    static std::map<std::pair<std::string, ActivationPrecision>, std::shared_ptr<const LoadedModel>> models;
    static const auto pool = std::make_shared<ThreadPool>(3);
    std::lock_guard lock(mutex);
    auto &model = models[{name, precision}];
    if (!model)
        model = LoadedModel::load(referenceModelPath(name), {pool, precision});
    return model;
}

float maxDifference(std::span<const float> a, std::span<const float> b)
{
    if (a.size() != b.size())
        return INFINITY;
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

int topToken(std::span<const float> logits)
{
    return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

TempFolder::TempFolder()
{
    std::random_device random;
    m_path = fs::temp_directory_path() / ("qm-engine-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_path);
}

TempFolder::~TempFolder()
{
    std::error_code error;
    fs::remove_all(m_path, error);
}

// The synthetic pixels scripts/reference/make_image_preprocess_reference.py uses.
std::vector<std::uint8_t> formulaPixels(int width, int height, bool grey)
{
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int source = grey ? 0 : c;
                rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3 + std::size_t(c)] =
                    std::uint8_t((x * 7 + y * 13 + source * 101 + (x * y) % 17) % 256);
            }
        }
    }
    return rgb;
}

// Rewrites model.safetensors with one tensor dropped or reshaped.
void rewriteWeights(const std::filesystem::path &folder, const std::string &tensor, std::optional<std::vector<std::int64_t>> shape)
{
    std::vector<TensorSpec> specs;
    std::vector<std::vector<std::byte>> data;
    {
        const SafetensorsFile file(folder / "model.safetensors");
        for (const auto &[name, view] : file.tensors()) {
            if (name == tensor && !shape)
                continue;
            TensorSpec spec{name, view.dtype, view.shape};
            data.emplace_back(view.data, view.data + view.bytes);
            if (name == tensor) {
                spec.shape = *shape;
                data.back().resize(spec.byteSize());
            }
            specs.push_back(spec);
        }
    }
    writeSafetensors(folder / "model.safetensors", specs, [&](std::size_t i, std::size_t offset, std::span<std::byte> out) {
        std::copy_n(data[i].begin() + offset, out.size(), out.begin());
    });
}

std::string caseName(const std::string &behaviour)
{
    std::string name = behaviour;
    for (auto &ch : name)
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

} // namespace qm::engine::test
