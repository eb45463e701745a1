// Portable kernels: the reference every SIMD variant is tested against, and the fallback.
#include "runtime/engine/kernels/kernel_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qm::engine {

namespace {

inline unsigned codeAt(const std::byte *row, int bits, int column)
{
    if (bits == 8)
        return static_cast<unsigned>(row[column]);
    const auto byte = static_cast<unsigned>(row[column / 2]);
    return (column & 1) ? byte >> 4 : byte & 0x0fu;
}

// y[t][r] = sum over groups of scale * groupDot(codes of row r, t, g) + bias * groupSums[t][g],
// where groupDot gives the group's sum of code x input (times the input's scale, if any).
template<class GroupDot>
void affineProduct(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y, std::size_t ldy,
                   GroupDot groupDot)
{
    const int groups = w.groupsPerRow();
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::byte *row = w.codes + static_cast<std::size_t>(r) * w.rowCodeBytes();
        const std::size_t groupBase = static_cast<std::size_t>(r) * groups;
        for (int t = 0; t < in.tokens; ++t) {
            const float *sums = in.groupSums + static_cast<std::size_t>(t) * groups;
            float total = 0.0f;
            for (int g = 0; g < groups; ++g) {
                total += loadAsFloat(w.scales, w.scaleType, groupBase + g) * groupDot(row, t, g) +
                         loadAsFloat(w.biases, w.scaleType, groupBase + g) * sums[g];
            }
            y[t * ldy + r] = total;
        }
    }
}

void quantMatmul(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y,
                 std::size_t ldy)
{
    affineProduct(w, in, rowBegin, rowEnd, y, ldy, [&](const std::byte *row, int t, int g) {
        const float *x = in.x + t * in.ldx;
        float acc = 0.0f;
        for (int j = g * w.groupSize; j < (g + 1) * w.groupSize; ++j)
            acc += static_cast<float>(codeAt(row, w.bits, j)) * x[j];
        return acc;
    });
}

void quantizeInt8(const float *x, int cols, int groupSize, std::int8_t *q, float *scales, float *sums)
{
    for (int g = 0; g * groupSize < cols; ++g) {
        const float *in = x + g * groupSize;
        float max = 0.0f;
        for (int i = 0; i < groupSize; ++i)
            max = std::max(max, std::fabs(in[i]));
        const float inverse = max > 0.0f ? 127.0f / max : 0.0f;
        int sum = 0;
        for (int i = 0; i < groupSize; ++i) {
            const int code = static_cast<int>(std::nearbyint(std::clamp(in[i] * inverse, -127.0f, 127.0f)));
            q[g * groupSize + i] = static_cast<std::int8_t>(code);
            sum += code;
        }
        scales[g] = max / 127.0f;
        sums[g] = scales[g] * static_cast<float>(sum);
    }
}

void quantMatmulInt8(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y,
                     std::size_t ldy)
{
    const int groups = w.groupsPerRow();
    affineProduct(w, in, rowBegin, rowEnd, y, ldy, [&](const std::byte *row, int t, int g) {
        const std::int8_t *a = in.q8 + static_cast<std::size_t>(t) * in.cols;
        std::int32_t acc = 0; // exact
        for (int j = g * w.groupSize; j < (g + 1) * w.groupSize; ++j)
            acc += static_cast<std::int32_t>(codeAt(row, w.bits, j)) * a[j];
        return in.q8Scales[static_cast<std::size_t>(t) * groups + g] * static_cast<float>(acc);
    });
}

void denseMatmul(const DenseMatrix &w, const float *x, int tokens, std::size_t ldx, int rowBegin, int rowEnd,
                 float *y, std::size_t ldy)
{
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::size_t base = static_cast<std::size_t>(r) * w.cols;
        for (int t = 0; t < tokens; ++t) {
            const float *xt = x + t * ldx;
            float acc = 0.0f;
            for (int c = 0; c < w.cols; ++c)
                acc += loadAsFloat(w.data, w.type, base + c) * xt[c];
            y[t * ldy + r] = acc;
        }
    }
}

float dot(const float *a, const float *b, std::size_t n)
{
    float acc = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        acc += a[i] * b[i];
    return acc;
}

void axpy(float a, const float *x, float *y, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        y[i] += a * x[i];
}

} // namespace

void fillGenericKernels(KernelTable &table)
{
    table.name = "generic";
    table.quantMatmul = quantMatmul;
    table.quantizeInt8 = quantizeInt8;
    table.quantMatmulInt8 = quantMatmulInt8;
    table.denseMatmul = denseMatmul;
    table.dot = dot;
    table.axpy = axpy;
}

} // namespace qm::engine
