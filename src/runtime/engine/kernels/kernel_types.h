#pragma once

#include "runtime/engine/dtype.h"

#include <cstddef>
#include <cstdint>

namespace qm::engine {

// A quantized weight matrix [rows x cols] as stored: row r holds cols codes of `bits` bits packed
// little-endian into uint32 words, and cols / groupSize scales and biases; the weight of column
// c is scale[c / groupSize] * code[c] + bias[c / groupSize]. Scales and biases are F32, F16 or BF16.
struct QuantMatrix
{
    int rows = 0;
    int cols = 0;
    int bits = 4;
    int groupSize = 64;
    const std::byte *codes = nullptr;
    const std::byte *scales = nullptr;
    const std::byte *biases = nullptr;
    DType scaleType = DType::BF16;

    std::size_t rowCodeBytes() const { return static_cast<std::size_t>(cols) * bits / 8; }
    int groupsPerRow() const { return cols / groupSize; }
};

// An unquantized weight matrix [rows x cols], row-major, of type F32, F16 or BF16.
struct DenseMatrix
{
    int rows = 0;
    int cols = 0;
    DType type = DType::F32;
    const std::byte *data = nullptr;
};

// Columns are handled in chunks of this many; 4-bit kernels read inputs in chunk order.
inline constexpr int kNibbleChunk = 32;

// How a quantized product treats its input: as float32 (the reference), or quantized to int8 per
// row and weight group first (d = max|x| / 127 and a = round(x / d) per group) so that the
// kernels multiply bytes by bytes.
enum class ActivationPrecision
{
    Float32,
    Int8,
};

// Int8 inputs of 4-bit products are paired per chunk of this many columns (a tail of 32 columns
// is a chunk of its own): the chunk's even columns, then its odd ones.
inline constexpr int kPairedChunk = 64;

// Int8-input products of 4-bit weights with at least this many input rows run as a tiled GEMM
// (weight rows unpacked into a scratch tile once for all of them); below it, unpacking costs
// more than reading the codes in place.
inline constexpr int kInt8GemmMinTokens = 16;
// 8-bit weights take it from the same count where the dot product takes whole unsigned bytes
// (VNNI), else as two passes over the codes' nibbles, which overtake the per-row kernel only from
// this many input rows.
inline constexpr int kInt8GemmNibblePassMinTokens = 256;
// Weight rows per unpacked tile of that GEMM on 256-bit registers (KernelTable::int8GemmRowBlock
// says it per table): row ranges in multiples of it waste no lanes.
inline constexpr int kInt8GemmRowBlock = 24;
// Input rows per register tile of that GEMM; its input is also kept in tiles of this many rows
// (QuantInput::q8Tiles).
inline constexpr int kInt8GemmTokenTile = 4;
// The row blocks of a range are unpacked this many at a time, and the input rows meet them in
// panels of this many rows, so that a panel's inputs come from L2 for all but the first block;
// only for inputs of at least kInt8GemmPanelMinCols columns (shorter ones stay in L3 anyway, and
// their blocks lose more to the outputs leaving L2 than they gain).
inline constexpr int kInt8GemmPanelBlocks = 4;
inline constexpr int kInt8GemmPanelTokens = 64;
inline constexpr int kInt8GemmPanelMinCols = 4096;

// A single input row is also laid out in blocks of this many columns for the 4-bit decode path.
inline constexpr int kWordBlock = 128;

// The input of a quantized product: `tokens` rows of `cols` floats, plus two forms derived once
// per input so that no kernel redoes them per weight row:
// - nibbleOrder: each row with every 32-column chunk reordered as its even columns, then its odd
//   ones (the order in which SIMD kernels unpack the low and high nibbles of 16 code bytes);
// - groupSums: per row, the sum of each group of groupSize columns (multiplies the biases);
// - wordOrder (single-row inputs only, else null): the row in blocks of 128 columns, zero-padded
//   to whole blocks; block element 16 * k + i is column 8 * i + k, so that nibble k of the 16
//   code words of a block, shifted down by 4 * k, meets 16 consecutive inputs.
// An int8 input (q8 set) holds instead, per row, the int8 codes in column order (q8) and, below
// kInt8GemmMinTokens rows (the per-row 4-bit kernels), in paired order (q8Paired, see
// kPairedChunk; else null), from kInt8GemmMinTokens rows the same codes in tiles of
// kInt8GemmTokenTile rows (q8Tiles: per tile, per 4 columns, the 4 bytes of each of its rows in
// turn, rows past the end zero; so the GEMM reads one tile's inputs as one contiguous stream),
// the scale d of each group (q8Scales), and in
// groupSums the sums of the dequantized values d * a, which are what the product sees.
struct QuantInput
{
    int tokens = 0;
    int cols = 0;
    int groupSize = 64;
    const float *x = nullptr; // row t at x + t * ldx
    std::size_t ldx = 0;
    const float *nibbleOrder = nullptr; // row t at nibbleOrder + t * cols
    const float *groupSums = nullptr;   // row t at groupSums + t * (cols / groupSize)
    const float *wordOrder = nullptr;   // tokens == 1 only; (cols + 127) / 128 * 128 floats
    const std::int8_t *q8 = nullptr;       // row t at q8 + t * cols
    const std::int8_t *q8Paired = nullptr; // row t at q8Paired + t * cols; below kInt8GemmMinTokens rows
    const std::int8_t *q8Tiles = nullptr;  // tile j at q8Tiles + j * kInt8GemmTokenTile * cols; from kInt8GemmMinTokens rows
    const float *q8Scales = nullptr;       // row t at q8Scales + t * (cols / groupSize)
};

} // namespace qm::engine
