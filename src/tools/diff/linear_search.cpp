#include "tools/diff/diff_core.h"

#include <cstdint>

namespace qm::MyersDiff::core {
namespace {

// A stretch of matching lines on an optimal path: from (x, y) to (u, v), box-relative.
struct Snake {
    int x = 0;
    int y = 0;
    int u = 0;
    int v = 0;
};

class LinearSearch {
public:
    LinearSearch(const int* a, int n, const int* b, int m, const StopCheck& stop, std::vector<Op>& out)
        : m_a(a)
        , m_b(b)
        , m_stop(stop)
        , m_out(out)
        , m_forward(std::size_t(n + m + 6), 0)
        , m_backward(std::size_t(n + m + 6), 0)
    {
    }

    // Appends the script for a[a0..a1) -> b[b0..b1).
    void solve(int a0, int a1, int b0, int b1)
    {
        if (m_stop && m_stop())
            throw Stopped{};
        int prefix = 0;
        while (a0 < a1 && b0 < b1 && m_a[a0] == m_b[b0]) {
            ++a0;
            ++b0;
            ++prefix;
        }
        int suffix = 0;
        while (a1 > a0 && b1 > b0 && m_a[a1 - 1] == m_b[b1 - 1]) {
            --a1;
            --b1;
            ++suffix;
        }
        append(Op::keep, prefix);
        if (a0 == a1 || b0 == b1) {
            append(Op::delete_, a1 - a0);
            append(Op::insert, b1 - b0);
        } else {
            const Snake s = middleSnake(a0, a1, b0, b1);
            solve(a0, a0 + s.x, b0, b0 + s.y);
            append(Op::keep, s.u - s.x);
            solve(a0 + s.u, a1, b0 + s.v, b1);
        }
        append(Op::keep, suffix);
    }

private:
    void append(Op op, int count) { m_out.insert(m_out.end(), std::size_t(count), op); }

    // Forward and backward searches meet on an optimal path. Both boxes' ends differ
    // (prefix and suffix are stripped), so the edit distance is at least 2 and both halves of
    // the split are strictly smaller.
    Snake middleSnake(int a0, int a1, int b0, int b1)
    {
        const int* a = m_a + a0;
        const int* b = m_b + b0;
        const int n = a1 - a0;
        const int m = b1 - b0;
        const int delta = n - m;
        const bool odd = (delta & 1) != 0;
        const int maxD = (n + m + 1) / 2;
        const int offset = maxD + 1;
        // forward[k + offset]: furthest x on diagonal k from (0, 0).
        // backward[c + offset]: least x on diagonal delta + c from (n, m).
        const auto F = [&](int k) -> std::int32_t& { return m_forward[std::size_t(k + offset)]; };
        const auto B = [&](int c) -> std::int32_t& { return m_backward[std::size_t(c + offset)]; };
        F(1) = 0;
        B(-1) = n;
        for (int d = 0; d <= maxD; ++d) {
            for (int k = -d; k <= d; k += 2) {
                int x = (k == -d || (k != d && F(k - 1) < F(k + 1))) ? F(k + 1) : F(k - 1) + 1;
                int y = x - k;
                const int sx = x;
                const int sy = y;
                while (x < n && y < m && a[x] == b[y]) {
                    ++x;
                    ++y;
                }
                F(k) = x;
                const int c = k - delta;
                if (odd && c >= -(d - 1) && c <= d - 1 && x >= B(c) && inBox(sx, sy, n, m) && inBox(x, y, n, m))
                    return {sx, sy, x, y};
            }
            for (int c = -d; c <= d; c += 2) {
                const int k = c + delta;
                int x = (c == d || (c != -d && B(c - 1) < B(c + 1))) ? B(c - 1) : B(c + 1) - 1;
                int y = x - k;
                const int ex = x;
                const int ey = y;
                while (x > 0 && y > 0 && a[x - 1] == b[y - 1]) {
                    --x;
                    --y;
                }
                B(c) = x;
                if (!odd && k >= -d && k <= d && x <= F(k) && inBox(x, y, n, m) && inBox(ex, ey, n, m))
                    return {x, y, ex, ey};
            }
        }
        // Not reached: the searches always meet by pass maxD.
        return {0, 0, 0, 0};
    }

    static bool inBox(int x, int y, int n, int m) { return x >= 0 && y >= 0 && x <= n && y <= m; }

    const int* m_a;
    const int* m_b;
    const StopCheck& m_stop;
    std::vector<Op>& m_out;
    std::vector<std::int32_t> m_forward;
    std::vector<std::int32_t> m_backward;
};

} // namespace

void linearSearch(const int* a, int n, const int* b, int m, const StopCheck& stop, std::vector<Op>& out)
{
    LinearSearch search(a, n, b, m, stop, out);
    search.solve(0, n, 0, m);
}

} // namespace qm::MyersDiff::core
