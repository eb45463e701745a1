#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace qm::engine {

struct SamplingSettings
{
    float temperature = 0.6f;       // <= 0: greedy (the most likely token, lowest id on ties)
    float topP = 0.95f;             // keep the most likely tokens whose probabilities reach this mass
    std::optional<std::uint64_t> seed; // fixed seed for reproducible draws; empty: random
};

// Picks the next token from logits. One per generation; not thread-safe.
class Sampler
{
public:
    explicit Sampler(SamplingSettings settings);

    std::int32_t sample(std::span<const float> logits);
    // Whether sample() takes the most likely token (temperature <= 0).
    bool greedy() const { return !(m_settings.temperature > 0.0f); }

private:
    SamplingSettings m_settings;
    std::mt19937_64 m_random;
    std::vector<float> m_probabilities;
    std::vector<std::int32_t> m_order;
};

} // namespace qm::engine
