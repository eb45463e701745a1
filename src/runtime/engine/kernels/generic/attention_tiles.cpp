#include "runtime/engine/kernels/kernel_table.h"

#include <algorithm>
#include <cmath>

namespace qm::engine {

namespace {

void scoreRows(const float *q, int m, const float *const *keys, int n, int d, float *scores)
{
    for (int i = 0; i < m; ++i) {
        const float *row = q + static_cast<std::size_t>(i) * d;
        for (int j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (int c = 0; c < d; ++c)
                sum += row[c] * keys[j][c];
            scores[static_cast<std::size_t>(i) * n + j] = sum;
        }
    }
}

void accumulateRows(const float *weights, int m, const float *const *values, int n, int d, float *out)
{
    for (int i = 0; i < m; ++i) {
        float *row = out + static_cast<std::size_t>(i) * d;
        for (int j = 0; j < n; ++j) {
            const float w = weights[static_cast<std::size_t>(i) * n + j];
            for (int c = 0; c < d; ++c)
                row[c] += w * values[j][c];
        }
    }
}

float expShifted(float *x, int n, float shift)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - shift);
        sum += x[i];
    }
    return sum;
}

void tileScores(const float *qT, int rows, const float *const *keys, int n, int d, float *scores)
{
    for (int j = 0; j < n; ++j) {
        float *row = scores + static_cast<std::size_t>(j) * rows;
        std::fill(row, row + rows, 0.0f);
        for (int c = 0; c < d; ++c) {
            const float k = keys[j][c];
            const float *q = qT + static_cast<std::size_t>(c) * rows;
            for (int i = 0; i < rows; ++i)
                row[i] += k * q[i];
        }
    }
}

void tileSoftmax(float *scores, int rows, int n, float *max, float *sum, float *factor)
{
    for (int i = 0; i < rows; ++i) {
        float newMax = max[i];
        for (int j = 0; j < n; ++j)
            newMax = std::max(newMax, scores[static_cast<std::size_t>(j) * rows + i]);
        const float shift = newMax == -INFINITY ? 0.0f : newMax;
        factor[i] = std::exp(max[i] - shift);
        float total = sum[i] * factor[i];
        for (int j = 0; j < n; ++j) {
            float &x = scores[static_cast<std::size_t>(j) * rows + i];
            x = std::exp(x - shift);
            total += x;
        }
        max[i] = newMax;
        sum[i] = total;
    }
}

void tileAccumulate(const float *weights, int rows, const float *const *values, int n, int d, const float *factor,
                    float *outT)
{
    for (int c = 0; c < d; ++c) {
        float *out = outT + static_cast<std::size_t>(c) * rows;
        for (int i = 0; i < rows; ++i)
            out[i] *= factor[i];
        for (int j = 0; j < n; ++j) {
            const float v = values[j][c];
            const float *w = weights + static_cast<std::size_t>(j) * rows;
            for (int i = 0; i < rows; ++i)
                out[i] += w[i] * v;
        }
    }
}

} // namespace

void fillGenericAttentionKernels(KernelTable &table)
{
    table.scoreRows = scoreRows;
    table.accumulateRows = accumulateRows;
    table.expShifted = expShifted;
    table.tileScores = tileScores;
    table.tileSoftmax = tileSoftmax;
    table.tileAccumulate = tileAccumulate;
}

} // namespace qm::engine
