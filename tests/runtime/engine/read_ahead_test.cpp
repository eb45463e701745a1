#include "runtime/engine/model/projection.h"
#include "runtime/engine/model/read_ahead.h"
#include "runtime/engine/safetensors_writer.h"
#include "runtime/engine/tensor_store.h"

#include "test_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace qm::engine {
namespace {

struct MatrixShape
{
    std::string name;
    int rows;
};

struct ReadAheadCase
{
    std::string behaviour;
    std::vector<MatrixShape> matrices;
    int cols;
    int group;
    int rowUnit; // 0: one loop over all rows in turn (q/k/v); else split by row index (gate/up)
};

// Quantized matrices of the given shapes (4-bit, float32 scales), written and mapped like a
// model's.
class Matrices
{
public:
    Matrices(const ReadAheadCase &c)
    {
        std::vector<TensorSpec> specs;
        for (const MatrixShape &m : c.matrices) {
            specs.push_back({m.name + ".weight", DType::U32, {m.rows, c.cols / 8}});
            specs.push_back({m.name + ".scales", DType::F32, {m.rows, c.cols / c.group}});
            specs.push_back({m.name + ".biases", DType::F32, {m.rows, c.cols / c.group}});
        }
        writeSafetensors(m_folder.path() / "model.safetensors", specs,
                         [](std::size_t, std::size_t, std::span<std::byte> out) {
                             std::memset(out.data(), 0, out.size());
                         });
        m_store = std::make_unique<TensorStore>(m_folder.path());
        for (const MatrixShape &m : c.matrices)
            m_weights.push_back(WeightMatrix::load(*m_store, m.name, m.rows, c.cols, QuantizationSettings{4, c.group}));
    }

    const std::vector<WeightMatrix> &weights() const { return m_weights; }

private:
    test::TempFolder m_folder;
    std::unique_ptr<TensorStore> m_store;
    std::vector<WeightMatrix> m_weights;
};

// Which matrix row a range starts at, when it starts in a matrix's codes, else -1.
int codeRow(const QuantMatrix &q, const void *data)
{
    const auto *p = static_cast<const std::byte *>(data);
    const std::size_t bytes = static_cast<std::size_t>(q.rows) * q.rowCodeBytes();
    if (p < q.codes || p >= q.codes + bytes)
        return -1;
    return static_cast<int>((p - q.codes) / q.rowCodeBytes());
}

bool insideOneTensor(const QuantMatrix &q, const ThreadPool::ReadAhead &r)
{
    const auto *p = static_cast<const std::byte *>(r.data);
    const std::size_t groupBytes = static_cast<std::size_t>(q.rows) * q.groupsPerRow() * sizeof(float);
    const std::pair<const std::byte *, std::size_t> tensors[] = {
        {q.codes, static_cast<std::size_t>(q.rows) * q.rowCodeBytes()}, {q.scales, groupBytes}, {q.biases, groupBytes}};
    return std::any_of(std::begin(tensors), std::end(tensors),
                       [&](const auto &t) { return p >= t.first && p + r.bytes <= t.first + t.second; });
}

class DecodeReadAhead : public testing::TestWithParam<ReadAheadCase>
{
};

// Each thread's read-ahead must be the rows its own share of the decoded token's loop starts
// with: where the loop's chunks really begin, so a change in how the loop cuts its rows cannot
// leave the threads reading ahead rows another thread computes; and the chunks must cover every
// row once, in whole row units.
TEST_P(DecodeReadAhead, EachThreadReadsAheadTheRowsItsShareStartsWith)
{
    const ReadAheadCase &c = GetParam();
    const Matrices matrices(c);
    std::vector<float> x(c.cols, 0.5f);
    for (int threads = 1; threads <= 8; ++threads) {
        ThreadPool pool(threads);
        std::vector<float> out;
        std::vector<Projection> projections;
        std::vector<int> firstRow{0};
        for (const WeightMatrix &w : matrices.weights())
            firstRow.push_back(firstRow.back() + w.rows());
        out.resize(firstRow.back());
        for (std::size_t i = 0; i < matrices.weights().size(); ++i)
            projections.push_back({&matrices.weights()[i], nullptr, out.data() + firstRow[i], 0});

        // The chunks the loop really runs, by their first row.
        std::mutex mutex;
        std::set<int> chunkBegins;
        std::vector<int> rowsSeen(c.rowUnit > 0 ? matrices.weights().front().rows() : firstRow.back(), 0);
        const auto record = [&](int begin, int end) {
            std::lock_guard lock(mutex);
            chunkBegins.insert(begin);
            for (int r = begin; r < end; ++r)
                ++rowsSeen[r];
            if (c.rowUnit > 0 && end < static_cast<int>(rowsSeen.size()))
                EXPECT_EQ(end % c.rowUnit, 0) << c.behaviour << ", " << threads << " threads";
        };
        Projector projector;
        if (c.rowUnit > 0)
            projector.runRowAligned(pool, kernels(), x.data(), 1, c.cols, projections, record, c.rowUnit);
        else
            projector.run(pool, kernels(), x.data(), 1, c.cols, projections, record);
        const std::vector<int> begins(chunkBegins.begin(), chunkBegins.end());
        // Every row in exactly one chunk.
        EXPECT_TRUE(std::all_of(rowsSeen.begin(), rowsSeen.end(), [](int n) { return n == 1; }))
            << c.behaviour << ", " << threads << " threads";

        Projector::readAheadToken(pool, projections, c.rowUnit);
        for (int p = 0; p < (threads > 1 ? threads : 0); ++p) {
            const std::vector<ThreadPool::ReadAhead> ranges = pool.readAheadOf(p);
            const auto [first, last] = ThreadPool::shareOf(begins.size(), threads, p);
            ASSERT_EQ(ranges.empty(), first == last) << c.behaviour << ", " << threads << " threads, thread " << p;
            if (ranges.empty())
                continue;
            std::size_t bytes = 0;
            for (const auto &r : ranges) {
                bytes += r.bytes;
                EXPECT_TRUE(std::any_of(matrices.weights().begin(), matrices.weights().end(),
                                        [&](const WeightMatrix &w) { return insideOneTensor(*w.quantMatrix(), r); }))
                    << c.behaviour << ", " << threads << " threads, thread " << p;
            }
            std::size_t rowBytes = 0;
            for (const WeightMatrix &w : matrices.weights())
                rowBytes += bytesPerRow(w);
            EXPECT_LE(bytes, ThreadPool::kReadAheadBytes + rowBytes) << c.behaviour << ", thread " << p;
            // The first range: the codes of the share's first row.
            int row = -1;
            for (std::size_t i = 0; i < matrices.weights().size() && row < 0; ++i) {
                const int r = codeRow(*matrices.weights()[i].quantMatrix(), ranges.front().data);
                if (r >= 0)
                    row = c.rowUnit > 0 ? r : firstRow[i] + r;
            }
            EXPECT_EQ(row, begins[first]) << c.behaviour << ", " << threads << " threads, thread " << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, DecodeReadAhead,
    testing::Values(
        ReadAheadCase{"queries keys and values of odd row counts", {{"q", 200}, {"k", 40}, {"v", 40}}, 96, 32, 0},
        ReadAheadCase{"fewer rows than chunks", {{"o", 24}}, 64, 32, 0},
        ReadAheadCase{"gate and up split by row in whole groups", {{"gate", 1000}, {"up", 1000}}, 128, 64, 64},
        ReadAheadCase{"shares larger than the read-ahead", {{"head", 12000}}, 256, 64, 0},
        ReadAheadCase{"wide rows cut into chunks by their bytes", {{"down", 600}}, 4096, 64, 0},
        ReadAheadCase{"wide gate and up cut by bytes in whole groups", {{"gate", 1000}, {"up", 1000}}, 2048, 64, 64}),
    [](const auto &info) { return test::caseName(info.param.behaviour); });

} // namespace
} // namespace qm::engine
