#pragma once

// The prompt-step form of the int8-input products for 4- and 8-bit weights: a GEMM on 256-bit
// registers. Included by int8_products.h only (internal linkage, one copy per instruction set).
//
// A block of 8 x RowVectors weight rows is unpacked one column slab at a time into a scratch tile
// on the stack: per 4 columns, each 32-byte vector holds 8 rows' 4 codes as bytes, so one load
// gives 8 rows and a broadcast of 4 input bytes gives one token. Every input row then meets the
// tile while it sits in L1, and each 32-bit lane sums one weight row's products: lanes are rows,
// so the group scales and biases of 8 rows are one vector and the float steps run once per
// 8 rows and token. The weights are never copied beyond the tile.
//
// The Dot policy (see int8_products.h) adds for this form:
//   static __m256i gemmStep(__m256i acc, __m256i codes, __m256i inputs); // 4-byte dot products
//   static __m256i gemmWiden(__m256i acc);                                // to 8 int32 lanes
//   static constexpr bool kGemmWide;  // the tiles run as gemmTileWide (AVX-512 VNNI) instead
// with gemmStep summed over at most 32 columns before gemmWiden (AVX2 keeps 16-bit sums).

#include "runtime/engine/kernels/simd256.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qm::engine {
namespace {

namespace int8 {

// Columns per slab: 8 x RowVectors rows of it take RowVectors x 8 KiB of codes.
constexpr int kSlabCols = 1024;

template<int RowVectors>
struct SlabTile
{
    // Per 4 columns (a step), per vector v: rows 8v .. 8v + 7, 4 code bytes each (rows past the
    // end: 0). Vectors 2u and 2u + 1 of a step lie side by side, 16 rows in 64 bytes (gemmTileWide).
    alignas(64) std::uint8_t codes[kSlabCols / 4][RowVectors][32];
    // Per group of the slab (32 columns at least), per vector: the 8 rows' scales and biases.
    alignas(64) float scales[kSlabCols / 32][RowVectors][8];
    alignas(64) float biases[kSlabCols / 32][RowVectors][8];

    std::uint8_t *step(unsigned k, int v) { return codes[k][v]; }
    const std::uint8_t *step(unsigned k, int v) const { return codes[k][v]; }
};

// Transposes 8 rows of 8 32-bit elements: r[i] element j becomes r[j] element i.
inline void transpose8x8(__m256i r[8])
{
    __m256i t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    __m256i u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

// Values at .. at + 7 of rows firstRow .. firstRow + 7 of an F32/F16/BF16 array with `stride`
// values per row, as floats: out[k] holds value at + k of the 8 rows (rows from endRow on: 0).
template<DType S>
inline void gatherRows8(const std::byte *base, std::size_t stride, std::size_t at, int firstRow, int endRow,
                        float out[8][8])
{
    constexpr std::size_t size = S == DType::F32 ? 4 : 2;
    __m256i r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = firstRow + i < endRow
                   ? _mm256_castps_si256(load8<S>(base + ((firstRow + i) * stride + at) * size))
                   : _mm256_setzero_si256();
    }
    transpose8x8(r);
    for (int k = 0; k < 8; ++k)
        _mm256_store_si256(reinterpret_cast<__m256i *>(out[k]), r[k]);
}

// The codes of rows [r0, r0 + rows), columns [c0, c0 + count) of a 4-bit matrix into the tile.
template<int RowVectors>
void unpackCodes4(const QuantMatrix &w, int r0, int rows, int c0, int count, SlabTile<RowVectors> &tile)
{
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const std::size_t bytesPerRow = rowBytes(w);
    const std::byte *codes = w.codes + r0 * bytesPerRow + c0 / 2;
    for (int v = 0; v < RowVectors; ++v) {
        int c = 0;
        // 32 bytes of a row hold columns 2j (low nibble) and 2j + 1 (high): interleaving the
        // nibbles gives 64 columns in order, 4 per 32-bit element, in two vectors.
        for (; c + 64 <= count; c += 64) {
            __m256i first[8];
            __m256i second[8];
            for (int i = 0; i < 8; ++i) {
                const int row = 8 * v + i;
                if (row >= rows) {
                    first[i] = second[i] = _mm256_setzero_si256();
                    continue;
                }
                const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes + row * bytesPerRow + c / 2));
                const __m256i lo = _mm256_and_si256(packed, mask);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), mask);
                const __m256i a = _mm256_unpacklo_epi8(lo, hi); // columns 0-15 | 32-47
                const __m256i b = _mm256_unpackhi_epi8(lo, hi); // columns 16-31 | 48-63
                first[i] = _mm256_permute2x128_si256(a, b, 0x20);
                second[i] = _mm256_permute2x128_si256(a, b, 0x31);
            }
            transpose8x8(first);
            transpose8x8(second);
            for (int k = 0; k < 8; ++k) {
                _mm256_store_si256(reinterpret_cast<__m256i *>(tile.step(c / 4 + k, v)), first[k]);
                _mm256_store_si256(reinterpret_cast<__m256i *>(tile.step(c / 4 + 8 + k, v)), second[k]);
            }
        }
        if (c < count) { // a last 32 columns
            __m256i r[8];
            for (int i = 0; i < 8; ++i) {
                const int row = 8 * v + i;
                if (row >= rows) {
                    r[i] = _mm256_setzero_si256();
                    continue;
                }
                const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + row * bytesPerRow + c / 2));
                const __m128i lo = _mm_and_si128(packed, _mm256_castsi256_si128(mask));
                const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), _mm256_castsi256_si128(mask));
                r[i] = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
            }
            transpose8x8(r);
            for (int k = 0; k < 8; ++k)
                _mm256_store_si256(reinterpret_cast<__m256i *>(tile.step(c / 4 + k, v)), r[k]);
        }
    }
}

// Which part of each 8-bit code goes into the tile.
enum class CodePart { Whole, Low, High };

// The codes of rows [r0, r0 + rows), columns [c0, c0 + count) of an 8-bit matrix into the tile:
// whole, or one nibble of each (0..15, for products that take at most 4-bit codes).
template<int RowVectors>
void unpackCodes8(const QuantMatrix &w, int r0, int rows, int c0, int count, CodePart part, SlabTile<RowVectors> &tile)
{
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const std::size_t bytesPerRow = rowBytes(w);
    const std::byte *codes = w.codes + r0 * bytesPerRow + c0;
    for (int v = 0; v < RowVectors; ++v) {
        // 32 bytes of a row are 32 columns in order, 4 per 32-bit element.
        for (int c = 0; c < count; c += 32) {
            __m256i r[8];
            for (int i = 0; i < 8; ++i) {
                const int row = 8 * v + i;
                r[i] = row < rows ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes + row * bytesPerRow + c))
                                  : _mm256_setzero_si256();
            }
            transpose8x8(r);
            for (int k = 0; k < 8; ++k) {
                __m256i out = r[k];
                if (part == CodePart::Low)
                    out = _mm256_and_si256(out, mask);
                else if (part == CodePart::High)
                    out = _mm256_and_si256(_mm256_srli_epi16(out, 4), mask);
                _mm256_store_si256(reinterpret_cast<__m256i *>(tile.step(c / 4 + k, v)), out);
            }
        }
    }
}

// The group scales and biases of rows [r0, r0 + rows), columns [c0, c0 + count) into the tile.
template<DType S, int RowVectors>
void unpackGroupParams(const QuantMatrix &w, int r0, int rows, int c0, int count, SlabTile<RowVectors> &tile)
{
    // Scales and biases: per row contiguous over groups; 8 groups of 8 rows at a time.
    const std::size_t groups = static_cast<std::size_t>(groupCount(w));
    const int firstGroup = c0 / w.groupSize;
    const int slabGroups = count / w.groupSize;
    for (int v = 0; v < RowVectors; ++v) {
        const int firstRow = r0 + 8 * v;
        const int end = r0 + rows;
        int g = 0;
        for (; g + 8 <= slabGroups; g += 8) {
            float block[8][8];
            gatherRows8<S>(w.scales, groups, firstGroup + g, firstRow, end, block);
            for (int k = 0; k < 8; ++k)
                std::memcpy(tile.scales[g + k][v], block[k], sizeof block[k]);
            gatherRows8<S>(w.biases, groups, firstGroup + g, firstRow, end, block);
            for (int k = 0; k < 8; ++k)
                std::memcpy(tile.biases[g + k][v], block[k], sizeof block[k]);
        }
        for (; g < slabGroups; ++g) {
            for (int i = 0; i < 8; ++i) {
                const std::size_t at = (firstRow + i) * groups + firstGroup + g;
                tile.scales[g][v][i] = firstRow + i < end ? scalarAt<S>(w.scales, at) : 0.0f;
                tile.biases[g][v][i] = firstRow + i < end ? scalarAt<S>(w.biases, at) : 0.0f;
            }
        }
    }
}

inline __m256i broadcast4(const std::int8_t *p)
{
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// Writes (when `first`) or adds the register tile's sums: y rows [r0, r0 + rows) of input rows [t0, t0 + T).
template<int RowVectors, int T>
inline void storeTile(const __m256 (&acc)[RowVectors][T], bool first, int t0, int r0, int rows, float *y,
                      std::size_t ldy)
{
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        #pragma GCC unroll 4
        for (int v = 0; v < RowVectors; ++v) {
            float *out = y + (t0 + t) * ldy + r0 + 8 * v;
            const int valid = std::min(8, rows - 8 * v);
            if (valid == 8) {
                _mm256_storeu_ps(out, first ? acc[v][t] : _mm256_add_ps(_mm256_loadu_ps(out), acc[v][t]));
            } else if (valid > 0) {
                alignas(32) float lanes[8];
                _mm256_store_ps(lanes, acc[v][t]);
                for (int i = 0; i < valid; ++i)
                    out[i] = first ? lanes[i] : out[i] + lanes[i];
            }
        }
    }
}

// y rows [r0, r0 + rows) of input rows [t0, t0 + T) from the tile's slab at c0: written when
// `first`, else added. t0 starts a token tile of the input (QuantInput::q8Tiles).
template<class Dot, int RowVectors, int T>
void gemmTile(const SlabTile<RowVectors> &tile, const QuantInput &in, int groupSize, int t0, int c0, int count,
              bool first, int r0, int rows, float *y, std::size_t ldy)
{
    static_assert(T <= kInt8GemmTokenTile);
    constexpr int tokenTile = kInt8GemmTokenTile;
    const int groups = in.cols / groupSize;
    // Per 4 columns, the 4 input bytes of each token of the tile in turn.
    const std::int8_t *inputs = in.q8Tiles + static_cast<std::size_t>(t0) * in.cols + tokenTile * c0;
    const std::int8_t *a[T];
    const float *d[T];
    const float *sums[T];
    __m256 acc[RowVectors][T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        const std::size_t row = static_cast<std::size_t>(t0 + t);
        a[t] = inputs + 4 * t;
        d[t] = in.q8Scales + row * groups + c0 / groupSize;
        sums[t] = in.groupSums + row * groups + c0 / groupSize;
        #pragma GCC unroll 4
        for (int v = 0; v < RowVectors; ++v)
            acc[v][t] = _mm256_setzero_ps();
    }
    const int stepsPerGroup = groupSize / 4;
    for (int g = 0; g < count / groupSize; ++g) {
        __m256i groupSum[RowVectors][T];
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
            #pragma GCC unroll 4
            for (int v = 0; v < RowVectors; ++v)
                groupSum[v][t] = _mm256_setzero_si256();
        }
        for (int k0 = g * stepsPerGroup; k0 < (g + 1) * stepsPerGroup; k0 += 8) {
            __m256i part[RowVectors][T] = {};
            #pragma GCC unroll 8
            for (int step = 0; step < 8; ++step) {
                const int k = k0 + step;
                __m256i codes[RowVectors];
                #pragma GCC unroll 4
                for (int v = 0; v < RowVectors; ++v)
                    codes[v] = _mm256_load_si256(reinterpret_cast<const __m256i *>(tile.step(k, v)));
                #pragma GCC unroll 8
                for (int t = 0; t < T; ++t) {
                    const __m256i inputs = broadcast4(a[t] + 4 * tokenTile * k);
                    #pragma GCC unroll 4
                    for (int v = 0; v < RowVectors; ++v) {
                        part[v][t] = Dot::gemmStep(part[v][t], codes[v], inputs);
                        // Keeps the running sums in registers: left alone, the compiler regroups
                        // the integer adds into a tree that spills every product to the stack.
                        __asm__("" : "+x"(part[v][t]));
                    }
                }
            }
            #pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                #pragma GCC unroll 4
                for (int v = 0; v < RowVectors; ++v)
                    groupSum[v][t] = _mm256_add_epi32(groupSum[v][t], Dot::gemmWiden(part[v][t]));
            }
        }
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
            const __m256 ds = _mm256_broadcast_ss(d[t] + g);
            const __m256 s = _mm256_broadcast_ss(sums[t] + g);
            #pragma GCC unroll 4
            for (int v = 0; v < RowVectors; ++v) {
                const __m256 scale = _mm256_mul_ps(_mm256_load_ps(tile.scales[g][v]), ds);
                acc[v][t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(groupSum[v][t]), scale, acc[v][t]);
                acc[v][t] = _mm256_fmadd_ps(_mm256_load_ps(tile.biases[g][v]), s, acc[v][t]);
            }
        }
    }
    storeTile<RowVectors, T>(acc, first, t0, r0, rows, y, ldy);
}

#if defined(__AVX512F__) && defined(__AVX512VNNI__)
// gemmTile on 512-bit registers (AVX-512 VNNI) for groups of 4 x Steps columns, 16 rows to a
// register: two neighbouring 8-row vectors of a step lie side by side in the tile, so one load
// gives 16 rows' 4 codes and a 4-byte broadcast straight from memory gives one token, with no
// shuffle. A group's steps are unrolled; the float steps then run on 16 rows at a time. Each lane
// gets the same integer sums and float steps as in gemmTile, so the output is the same to the bit.
template<class Dot, int RowVectors, int T, int Steps>
void gemmTileWide(const SlabTile<RowVectors> &tile, const QuantInput &in, int groupSize, int t0, int c0, int count,
                  bool first, int r0, int rows, float *y, std::size_t ldy)
{
    static_assert(RowVectors % 2 == 0 && T <= kInt8GemmTokenTile);
    constexpr int R = RowVectors / 2;
    constexpr int tokenTile = kInt8GemmTokenTile;
    const int groups = in.cols / groupSize;
    const std::int8_t *inputs = in.q8Tiles + static_cast<std::size_t>(t0) * in.cols + tokenTile * c0;
    const float *d[T];
    const float *sums[T];
    __m512 acc[R][T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        const std::size_t row = static_cast<std::size_t>(t0 + t);
        d[t] = in.q8Scales + row * groups + c0 / groupSize;
        sums[t] = in.groupSums + row * groups + c0 / groupSize;
        #pragma GCC unroll 4
        for (int v = 0; v < R; ++v)
            acc[v][t] = _mm512_setzero_ps();
    }
    for (int g = 0; g < count / groupSize; ++g) {
        __m512i groupSum[R][T];
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
            #pragma GCC unroll 4
            for (int v = 0; v < R; ++v)
                groupSum[v][t] = _mm512_setzero_si512();
        }
        #pragma GCC unroll 32
        for (int step = 0; step < Steps; ++step) {
            const int k = g * Steps + step;
            __m512i codes[R];
            #pragma GCC unroll 4
            for (int v = 0; v < R; ++v)
                codes[v] = _mm512_load_si512(tile.step(k, 2 * v));
            const std::int8_t *at = inputs + tokenTile * 4 * k;
            #pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                std::int32_t bytes;
                std::memcpy(&bytes, at + 4 * t, 4);
                const __m512i token = _mm512_set1_epi32(bytes);
                #pragma GCC unroll 4
                for (int v = 0; v < R; ++v) {
                    groupSum[v][t] = _mm512_dpbusd_epi32(groupSum[v][t], codes[v], token);
                    // Keeps the running sums in registers, as in gemmTile.
                    __asm__("" : "+v"(groupSum[v][t]));
                }
            }
        }
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
            const __m512 ds = _mm512_set1_ps(d[t][g]);
            const __m512 s = _mm512_set1_ps(sums[t][g]);
            #pragma GCC unroll 4
            for (int v = 0; v < R; ++v) {
                const __m512 scale = _mm512_mul_ps(_mm512_load_ps(tile.scales[g][2 * v]), ds);
                acc[v][t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(groupSum[v][t]), scale, acc[v][t]);
                acc[v][t] = _mm512_fmadd_ps(_mm512_load_ps(tile.biases[g][2 * v]), s, acc[v][t]);
            }
        }
    }
    __m256 halves[RowVectors][T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        #pragma GCC unroll 4
        for (int v = 0; v < R; ++v) {
            halves[2 * v][t] = _mm512_castps512_ps256(acc[v][t]);
            halves[2 * v + 1][t] = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[v][t]), 1));
        }
    }
    storeTile<RowVectors, T>(halves, first, t0, r0, rows, y, ldy);
}
#else
template<class Dot, int RowVectors, int T, int Steps>
void gemmTileWide(const SlabTile<RowVectors> &tile, const QuantInput &in, int groupSize, int t0, int c0, int count,
                  bool first, int r0, int rows, float *y, std::size_t ldy);
#endif

// Input rows [t0, tEnd) in register tiles of T rows, then the rest in smaller ones.
template<class Dot, int RowVectors, int T>
void gemmTokens(const SlabTile<RowVectors> &tile, const QuantInput &in, int groupSize, int t0, int tEnd, int c0,
                int count, bool first, int r0, int rows, float *y, std::size_t ldy)
{
    if constexpr (T > 0) {
        for (; t0 + T <= tEnd; t0 += T) {
            if constexpr (Dot::kGemmWide) {
                const auto wide = [&](auto steps) {
                    gemmTileWide<Dot, RowVectors, T, decltype(steps)::value>(tile, in, groupSize, t0, c0, count, first,
                                                                              r0, rows, y, ldy);
                };
                if (groupSize == 32)
                    wide(std::integral_constant<int, 8>{});
                else if (groupSize == 64)
                    wide(std::integral_constant<int, 16>{});
                else if (groupSize == 128)
                    wide(std::integral_constant<int, 32>{});
                else
                    gemmTile<Dot, RowVectors, T>(tile, in, groupSize, t0, c0, count, first, r0, rows, y, ldy);
            } else {
                gemmTile<Dot, RowVectors, T>(tile, in, groupSize, t0, c0, count, first, r0, rows, y, ldy);
            }
        }
        gemmTokens<Dot, RowVectors, T - 1>(tile, in, groupSize, t0, tEnd, c0, count, first, r0, rows, y, ldy);
    }
}

// Register tile: 8 x kGemmRowVectors weight rows x kGemmTokens input rows (12 running sums, the
// codes of 3 vectors and one broadcast input: all 16 registers).
constexpr int kGemmRowVectors = kInt8GemmRowBlock / 8;
constexpr int kGemmTokens = kInt8GemmTokenTile;
// On 512-bit registers: 32 rows (two registers of 16) x 4 tokens, 8 group sums and 8 float sums.
// 48 rows ran as fast but fit the models' row counts worse (3584 = 74.7 x 48); 16 rows were
// slower (each broadcast input met one register only).
constexpr int kWideRowVectors = 4;

// Weight rows per unpacked tile (KernelTable::int8GemmRowBlock).
template<class Dot>
constexpr int kGemmBlockRows = 8 * (Dot::kGemmWide ? kWideRowVectors : kGemmRowVectors);

// The tile each instruction set's GEMM unpacks into.
template<class Dot>
using GemmTile = SlabTile<Dot::kGemmWide ? kWideRowVectors : kGemmRowVectors>;

// A range's rows are taken kPanelBlocks row blocks at a time (of long inputs, else one by one): each column slab of those blocks is
// unpacked into one tile per block, and the input rows then meet the blocks kPanelTokens at a
// time, so that a panel's slab of inputs (kPanelTokens x kSlabCols bytes) is read from L3 once
// for all the blocks and from L2 for the others, instead of once per block.
constexpr int kPanelBlocks = kInt8GemmPanelBlocks;
constexpr int kPanelTokens = kInt8GemmPanelTokens;
static_assert(kPanelTokens % kInt8GemmTokenTile == 0);

// The unpacked tiles of the calling thread's panel, kept for its next products.
template<class Tile>
Tile *panelTiles()
{
    thread_local std::vector<Tile> tiles(kPanelBlocks);
    return tiles.data();
}

// 4-bit weights, or 8-bit ones: whole codes where the dot product takes unsigned bytes as they are
// (VNNI), else as two passes over the same slab, the low nibbles with the group scales and biases,
// then the high nibbles with 16 x the scales and no biases (code = 16 x high + low; AVX2's
// vpmaddubsw would saturate on whole codes).
template<class Dot, DType S>
void gemm(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y, std::size_t ldy)
{
    constexpr bool wholeBytes = !Dot::kSignedCodes8;
    using Tile = GemmTile<Dot>;
    constexpr int rowVectors = Dot::kGemmWide ? kWideRowVectors : kGemmRowVectors;
    constexpr int blockRows = kGemmBlockRows<Dot>;
    Tile *tiles = panelTiles<Tile>();
    const int blocks = (rowEnd - rowBegin + blockRows - 1) / blockRows;
    const int panelLimit = w.cols >= kInt8GemmPanelMinCols ? kPanelBlocks : 1;
    // Panels of nearly equal block counts (6 blocks: 3 + 3 rather than 4 + 2).
    const int panels = (blocks + panelLimit - 1) / panelLimit;
    for (int p = 0; p < panels; ++p) {
        const int firstBlock = p * blocks / panels;
        const int panelBlocks = (p + 1) * blocks / panels - firstBlock;
        const int panelRow = rowBegin + firstBlock * blockRows;
        const auto blockRange = [&](int b) {
            const int r0 = panelRow + b * blockRows;
            return std::pair{r0, std::min(blockRows, rowEnd - r0)};
        };
        const auto run = [&](int c0, int count, bool first) {
            for (int t0 = 0; t0 < in.tokens; t0 += kPanelTokens) {
                const int tEnd = std::min(in.tokens, t0 + kPanelTokens);
                for (int b = 0; b < panelBlocks; ++b) {
                    const auto [r0, rows] = blockRange(b);
                    gemmTokens<Dot, rowVectors, kGemmTokens>(tiles[b], in, w.groupSize, t0, tEnd, c0, count, first,
                                                              r0, rows, y, ldy);
                }
            }
        };
        for (int c0 = 0; c0 < w.cols; c0 += kSlabCols) {
            const int count = std::min(kSlabCols, w.cols - c0);
            const bool twoPasses = w.bits == 8 && !wholeBytes;
            for (int b = 0; b < panelBlocks; ++b) {
                const auto [r0, rows] = blockRange(b);
                unpackGroupParams<S>(w, r0, rows, c0, count, tiles[b]);
                if (w.bits == 4)
                    unpackCodes4(w, r0, rows, c0, count, tiles[b]);
                else
                    unpackCodes8(w, r0, rows, c0, count, twoPasses ? CodePart::Low : CodePart::Whole, tiles[b]);
            }
            run(c0, count, c0 == 0);
            if (!twoPasses)
                continue;
            for (int b = 0; b < panelBlocks; ++b) {
                const auto [r0, rows] = blockRange(b);
                unpackCodes8(w, r0, rows, c0, count, CodePart::High, tiles[b]);
                for (int g = 0; g < count / w.groupSize; ++g) {
                    for (int v = 0; v < rowVectors; ++v) {
                        for (int i = 0; i < 8; ++i) {
                            tiles[b].scales[g][v][i] *= 16.0f;
                            tiles[b].biases[g][v][i] = 0.0f;
                        }
                    }
                }
            }
            run(c0, count, false);
        }
    }
}

} // namespace int8

} // namespace
} // namespace qm::engine
