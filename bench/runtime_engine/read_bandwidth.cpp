#include "read_bandwidth.h"

#include "bench_support.h"
#include "runtime/engine/kernels/kernel_table.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qm::bench {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 30;
constexpr std::size_t kChunkBytes = std::size_t{4} << 20; // long enough for every stream of a chunk
constexpr std::size_t kLine = 64;
constexpr int kRounds = 4;

using Half = std::uint64_t __attribute__((vector_size(32)));

// Streams of one chunk start this far past an even split, so that they do not fall on the same
// cache sets (runs a power of two apart do).
constexpr std::size_t kStreamSkew = 65 * kLine;

// Bytes a read of `Streams` streams takes from a chunk of `bytes`.
template <int Streams>
constexpr std::size_t streamRun(std::size_t bytes)
{
    return (bytes - (Streams - 1) * kStreamSkew) / Streams / kLine * kLine;
}

// Reads `Streams` runs of a chunk side by side, a 64-byte line of each in turn, with a software
// prefetch `Ahead` bytes ahead of every line (prefetcht1; none at 0). The lines are folded
// together so that no load can be left out.
template <int Streams, std::size_t Ahead>
std::uint64_t readChunk(const std::byte *data, std::size_t bytes)
{
    const std::size_t run = streamRun<Streams>(bytes);
    Half sums[Streams] = {};
    for (std::size_t offset = 0; offset < run; offset += kLine) {
        for (int s = 0; s < Streams; ++s) {
            const std::byte *line = data + static_cast<std::size_t>(s) * (run + kStreamSkew) + offset;
            if constexpr (Ahead > 0)
                __builtin_prefetch(line + Ahead, 0, 2);
            Half first, second;
            std::memcpy(&first, line, sizeof first);
            std::memcpy(&second, line + sizeof first, sizeof second);
            sums[s] ^= first ^ second;
        }
    }
    std::uint64_t folded = 0;
    for (const Half &sum : sums)
        folded ^= sum[0] ^ sum[1] ^ sum[2] ^ sum[3];
    return folded;
}

// The probe this benchmark used before: the kernel table's float dot product of the chunk with
// itself.
std::uint64_t readByFloatDot(const std::byte *data, std::size_t bytes)
{
    const auto *floats = reinterpret_cast<const float *>(data);
    const float sum = engine::kernels().dot(floats, floats, bytes / sizeof(float));
    std::uint32_t bits = 0;
    std::memcpy(&bits, &sum, sizeof bits);
    return bits;
}

struct Method
{
    const char *name;
    std::uint64_t (*read)(const std::byte *, std::size_t);
    std::size_t bytesPerChunk;
};

template <int Streams, std::size_t Ahead>
constexpr Method streamed(const char *name)
{
    return {name, readChunk<Streams, Ahead>, Streams * streamRun<Streams>(kChunkBytes)};
}

// What the decode products do (one stream with prefetcht1 4 KiB ahead) and what else reads
// faster on some machine or thread count: on the AVX-512 VNNI EPYC one core keeps more lines in
// flight over several streams with prefetch than over one, and 3 or more streams without it fall
// to half the plain loop's rate.
constexpr Method kMethods[] = {
    {"float dot", readByFloatDot, kChunkBytes},
    streamed<1, 0>("plain loop"),
    streamed<1, 4096>("prefetch 4 KiB"),
    streamed<2, 0>("2 streams"),
    streamed<2, 4096>("2 streams, prefetch 4 KiB"),
    streamed<4, 2048>("4 streams, prefetch 2 KiB"),
    streamed<4, 4096>("4 streams, prefetch 4 KiB"),
    streamed<6, 4096>("6 streams, prefetch 4 KiB"),
};

double timeRead(engine::ThreadPool &pool, const std::byte *buffer, const Method &method, std::atomic<std::uint64_t> &sink)
{
    const auto start = Clock::now();
    pool.parallelFor(kBufferBytes / kChunkBytes, 1, [&](std::size_t begin, std::size_t end) {
        std::uint64_t folded = 0;
        for (std::size_t c = begin; c < end; ++c)
            folded ^= method.read(buffer + c * kChunkBytes, kChunkBytes);
        sink.fetch_xor(folded, std::memory_order_relaxed);
    });
    return static_cast<double>(kBufferBytes / kChunkBytes * method.bytesPerChunk) / secondsSince(start);
}

} // namespace

void ReadBandwidth::consider(const std::string &name, double rate)
{
    all.push_back({name, rate});
    if (rate > bytesPerSecond) {
        bytesPerSecond = rate;
        method = name;
    }
}

std::string ReadBandwidth::summary() const
{
    std::string text;
    char figure[96];
    for (const ReadMethodRate &rate : all) {
        std::snprintf(figure, sizeof figure, "%s%s %.1f", text.empty() ? "" : ", ", rate.method.c_str(),
                      rate.bytesPerSecond / 1e9);
        text += figure;
    }
    return text;
}

ReadBandwidth readBandwidth(engine::ThreadPool &pool)
{
    // Ones, so that the float dot product runs on normal numbers.
    const std::vector<float> floats(kBufferBytes / sizeof(float), 1.0f);
    const auto *buffer = reinterpret_cast<const std::byte *>(floats.data());
    std::atomic<std::uint64_t> sink{0};
    std::vector<double> best(std::size(kMethods), 0.0);
    // Rounds over every method in turn, so that a busy spell of the machine does not fall on one.
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t m = 0; m < std::size(kMethods); ++m)
            best[m] = std::max(best[m], timeRead(pool, buffer, kMethods[m], sink));
    }
    ReadBandwidth result;
    for (std::size_t m = 0; m < std::size(kMethods); ++m)
        result.consider(kMethods[m].name, best[m]);
    return result;
}

} // namespace qm::bench
