/*
 * Draws one token id from a row of logits. Greedy settings return the largest logit at once;
 * otherwise the logits become unnormalised weights, the most likely ones are kept up to topP, and
 * a random number picks among them by weight. The weight and order buffers are members so that
 * later calls reuse their memory.
 */
#include "runtime/engine/sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qm::engine {

namespace {

// max_element returns the first of equal values, hence the lowest id on ties.
std::int32_t argmax(std::span<const float> logits)
{
    return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

} // namespace

Sampler::Sampler(SamplingSettings settings)
    : m_settings(settings)
    , m_random(settings.seed ? *settings.seed : std::random_device{}())
{
}

std::int32_t Sampler::sample(std::span<const float> logits)
{
    // Without logits there is nothing to choose from, and id 0 is returned.
    if (logits.empty())
        return 0;
    if (greedy())
        return argmax(logits);

    const float top = *std::max_element(logits.begin(), logits.end());
    const float inverseTemperature = 1.0f / m_settings.temperature;
    m_probabilities.resize(logits.size());
    double total = 0.0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // Subtracting the largest logit gives the best token weight 1 and keeps exp() from
        // overflowing: logits 100 and 98 at temperature 0.5 give 1 and about 0.018.
        m_probabilities[i] = std::exp((logits[i] - top) * inverseTemperature);
        total += m_probabilities[i];
    }

    // The nucleus: the fewest most likely tokens whose mass reaches topP of the total. Usually a
    // handful, so try a partial sort of the best 64 before sorting everything.
    std::size_t keep = logits.size();
    m_order.resize(logits.size());
    std::iota(m_order.begin(), m_order.end(), 0);
    if (m_settings.topP < 1.0f) {
        const auto byProbability = [&](std::int32_t a, std::int32_t b) {
            // Breaking ties by id makes the order repeatable, which a fixed seed relies on, as
            // partial_sort is not stable.
            return m_probabilities[a] > m_probabilities[b] || (m_probabilities[a] == m_probabilities[b] && a < b);
        };
        // The weights do not sum to 1, so topP is scaled by their total.
        const double target = m_settings.topP * total;
        for (std::size_t sorted : {std::min<std::size_t>(64, logits.size()), logits.size()}) {
            std::partial_sort(m_order.begin(), m_order.begin() + sorted, m_order.end(), byProbability);
            double mass = 0.0;
            std::size_t i = 0;
            while (i < sorted && mass < target)
                mass += m_probabilities[m_order[i++]];
            if (mass >= target || sorted == logits.size()) {
                // With shares of 0.6, 0.3 and 0.1 and topP 0.8, two tokens are kept. A topP of
                // zero would keep none, so one is the minimum.
                keep = std::max<std::size_t>(1, i);
                break;
            }
        }
    }

    double kept = 0.0;
    for (std::size_t i = 0; i < keep; ++i)
        kept += m_probabilities[m_order[i]];
    double draw = std::uniform_real_distribution<double>(0.0, kept)(m_random);
    for (std::size_t i = 0; i < keep; ++i) {
        draw -= m_probabilities[m_order[i]];
        if (draw < 0.0)
            return m_order[i];
    }
    // Reached when rounding leaves the draw at or just above zero after the last kept token.
    return m_order[keep - 1];
}

} // namespace qm::engine
