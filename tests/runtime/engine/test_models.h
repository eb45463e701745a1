#pragma once

#include "runtime/engine/generator.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm::engine::test {

// The generated model folders in data/ (scripts/reference/make_test_models.py) and their
// NumPy expectations.
std::vector<std::string> referenceModelNames();
std::filesystem::path referenceModelPath(const std::string &name);

struct Expected
{
    std::vector<std::int32_t> prompt;
    std::vector<std::vector<float>> logits; // per prompt position
    std::vector<std::int32_t> greedy;
};
// The expectations of the path with the given precision (for int8, the reference models the
// rounding of the products' inputs; unquantized models have no int8 products and share one).
Expected loadExpected(const std::string &name, ActivationPrecision precision = ActivationPrecision::Float32);

// Each model loaded once per precision for the whole test run, on a small private pool.
std::shared_ptr<const LoadedModel> referenceModel(const std::string &name,
                                                  ActivationPrecision precision = ActivationPrecision::Float32);

// Largest |a - b| over two equally long vectors.
float maxDifference(std::span<const float> a, std::span<const float> b);

// The index of the largest logit (the first of equal ones).
int topToken(std::span<const float> logits);

// The synthetic RGB pixels of the image references (make_image_preprocess_reference.py).
std::vector<std::uint8_t> formulaPixels(int width, int height, bool grey);

// Rewrites folder/model.safetensors with one tensor dropped (no shape) or reshaped (data
// truncated or zero-extended to the new shape).
void rewriteWeights(const std::filesystem::path &folder, const std::string &tensor,
                    std::optional<std::vector<std::int64_t>> shape);

// A test parameter's name from its behaviour text: letters and digits kept, anything else '_'.
std::string caseName(const std::string &behaviour);

// A temporary folder removed with the object.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace qm::engine::test
