#pragma once

#include "runtime/engine/generator.h"
#include "runtime/engine/vision/gemma4_prompt.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qm::engine {

// One image of a prompt as the decoder reads it: the encoder's merged rows in row-major grid
// order, and a key of the image's content.
struct PromptImage
{
    int gridHeight = 0; // merged rows
    int gridWidth = 0;  // merged columns
    const float *rows = nullptr; // gridHeight * gridWidth rows of the decoder's hidden size; outlives the prompt
    std::uint64_t contentKey = 1; // non-zero
};

// A prompt whose image placeholders are expanded: each placeholder token becomes one token per
// merged patch of its image, fed with the encoder's row in place of the embedding, at the
// multimodal rotary positions (base, base + row, base + column), where base is the position the
// placeholder would have had; the text after the image continues at base + max(rows, columns).
class MultimodalPrompt
{
public:
    // The last images.size() occurrences of `placeholder` in `ids` take the images in order
    // (earlier ones stay single text tokens); each image has rows of `hiddenSize` values.
    // Throws EngineError when there are fewer placeholders than images or an image has no rows.
    MultimodalPrompt(std::span<const std::int32_t> ids, std::int32_t placeholder, std::span<const PromptImage> images,
                     int hiddenSize);
    // A Gemma 4 prompt whose images expandGemma4Images placed: plain text positions, and each
    // image's soft tokens keyed by imageKeys[image] and marked as one image.
    MultimodalPrompt(const Gemma4ImagePrompt &expanded, std::span<const std::uint64_t> imageKeys);

    const std::vector<std::int32_t> &tokens() const { return m_tokens; }
    const std::vector<RotaryPosition> &positions() const { return m_positions; }
    const std::vector<std::uint64_t> &contentKeys() const { return m_keys; }
    // The tokens from `first` on, ready to feed.
    FeedInput from(std::size_t first) const;
    // How many leading tokens the generator's cache already holds with the same content.
    std::size_t cachedPrefix(const Generator &generator) const;

private:
    std::vector<std::int32_t> m_tokens;
    std::vector<const float *> m_rows;
    std::vector<RotaryPosition> m_positions;
    std::vector<std::uint64_t> m_keys;
    std::vector<int> m_imageOfToken; // empty when no image needs its tokens fed in one step
};

} // namespace qm::engine
