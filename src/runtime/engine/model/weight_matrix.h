#pragma once

#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/model_config.h"
#include "runtime/engine/tensor_store.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::engine {

// A linear layer's weight [rows = outputs, cols = inputs] as stored in the mapped file:
// quantized (codes, scales, biases) or unquantized (F32/F16/BF16). Never copied.
class WeightMatrix
{
public:
    // Loads `prefix`.weight (and .scales/.biases when quantized) and checks every shape against
    // rows x cols; throws EngineError naming the tensor and the expected shape.
    static WeightMatrix load(const TensorStore &store, const std::string &prefix, int rows, int cols,
                             std::optional<QuantizationSettings> quantization);

    // The `count` matrices stacked along the first axis of `prefix`.weight ([count, rows, ...],
    // the layout of expert weights), each a view of its slice; checked like load().
    static std::vector<WeightMatrix> loadStacked(const TensorStore &store, const std::string &prefix, int count,
                                                 int rows, int cols, std::optional<QuantizationSettings> quantization);

    int rows() const;
    int cols() const;
    // The quantization group size, or 0 when unquantized.
    int groupSize() const;
    // Bytes one full product reads (codes, scales and biases, or the plain weights).
    std::size_t byteSize() const;

    // out[c] = W[row][c] as float, for every column (embedding lookup).
    void rowToFloat(int row, float *out) const;

    // y[t * ldy + r] = sum_c W[r][c] x[t][c] for r in [rowBegin, rowEnd); `quant` is the prepared
    // input when the matrix is quantized (float or int8: the int8 kernels run when it has q8).
    void multiply(const KernelTable &kernels, const float *x, int tokens, std::size_t ldx, const QuantInput &quant,
                  int rowBegin, int rowEnd, float *y, std::size_t ldy) const;

    const QuantMatrix *quantMatrix() const { return std::get_if<QuantMatrix>(&m_matrix); }
    const DenseMatrix *denseMatrix() const { return std::get_if<DenseMatrix>(&m_matrix); }

private:
    // count == 0: one matrix; count > 0: `count` matrices stacked along the first axis.
    static std::vector<WeightMatrix> loadMatrices(const TensorStore &store, const std::string &prefix, int count,
                                                  int rows, int cols, std::optional<QuantizationSettings> quantization);

    std::variant<QuantMatrix, DenseMatrix> m_matrix;
};

// A float vector tensor (norm weight, bias) of exactly `size` values, converted to F32.
// Throws EngineError naming the tensor when missing or of another shape.
std::vector<float> loadVector(const TensorStore &store, const std::string &name, int size);

} // namespace qm::engine
