/*
 * Expands a prompt into parallel arrays of tokens, embedding rows, rotary positions and content
 * keys, so that one index describes one token in all of them. A null row marks a text token; other
 * rows are borrowed pointers into the encoder's output. cachedPrefix() counts the leading tokens
 * that a generator already holds, and from() returns spans over the arrays from a given start,
 * which stay valid only while the prompt lives unchanged.
 */
#include "runtime/engine/multimodal_prompt.h"

#include "runtime/engine/engine_error.h"

#include <algorithm>

namespace qm::engine {

MultimodalPrompt::MultimodalPrompt(std::span<const std::int32_t> ids, std::int32_t placeholder,
                                   std::span<const PromptImage> images, int hiddenSize)
{
    std::vector<std::size_t> placeholders;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == placeholder)
            placeholders.push_back(i);
    }
    if (placeholders.size() < images.size())
        throw EngineError("the prompt has " + std::to_string(placeholders.size()) + " image placeholders for " +
                          std::to_string(images.size()) + " images");
    // Surplus placeholders go from the front: with placeholders at 2, 5 and 9 and two images, 5
    // and 9 remain and the token at 2 is pushed as text.
    placeholders.erase(placeholders.begin(), placeholders.end() - static_cast<std::ptrdiff_t>(images.size()));

    int next = 0;
    std::size_t image = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The count is tested first, since placeholders[image] is out of range once every image is
        // placed.
        if (image == images.size() || i != placeholders[image]) {
            m_tokens.push_back(ids[i]);
            m_rows.push_back(nullptr);
            m_positions.push_back(RotaryPosition::text(next++));
            m_keys.push_back(0);
            continue;
        }
        const PromptImage &picture = images[image++];
        if (picture.gridHeight <= 0 || picture.gridWidth <= 0 || !picture.rows)
            throw EngineError("image " + std::to_string(image) + " of the prompt has no encoded rows");
        for (int row = 0; row < picture.gridHeight; ++row) {
            for (int column = 0; column < picture.gridWidth; ++column) {
                m_tokens.push_back(placeholder);
                m_rows.push_back(picture.rows + (static_cast<std::size_t>(row) * picture.gridWidth + column) * hiddenSize);
                m_positions.push_back({next, next + row, next + column});
                m_keys.push_back(picture.contentKey);
            }
        }
        // A grid of 2 rows and 3 columns at position 10 pushes six tokens, yet the text after it
        // resumes at 10 + 3 = 13.
        next += std::max(picture.gridHeight, picture.gridWidth);
    }
}

MultimodalPrompt::MultimodalPrompt(const Gemma4ImagePrompt &expanded, std::span<const std::uint64_t> imageKeys)
    : m_tokens(expanded.tokens)
    , m_rows(expanded.embeddingRows)
    , m_imageOfToken(expanded.imageOfToken)
{
    for (std::size_t i = 0; i < m_tokens.size(); ++i) {
        const int image = m_imageOfToken[i];
        // A negative index marks a text token; it passes this check and gets key 0 below.
        if (image >= static_cast<int>(imageKeys.size()))
            throw EngineError("image " + std::to_string(image + 1) + " of the prompt has no content key");
        m_positions.push_back(RotaryPosition::text(static_cast<int>(i)));
        m_keys.push_back(image < 0 ? 0 : imageKeys[image]);
    }
}

FeedInput MultimodalPrompt::from(std::size_t first) const
{
    // A start past the end gives empty spans: with 5 tokens and first = 8, count is 0 and first
    // becomes 5.
    const std::size_t count = m_tokens.size() - std::min(first, m_tokens.size());
    first = m_tokens.size() - count;
    const auto images = m_imageOfToken.empty() ? std::span<const int>() : std::span(m_imageOfToken).subspan(first);
    return FeedInput{std::span(m_tokens).subspan(first), std::span(m_rows).subspan(first),
                     std::span(m_positions).subspan(first), std::span(m_keys).subspan(first), images};
}

std::size_t MultimodalPrompt::cachedPrefix(const Generator &generator) const
{
    const auto &tokens = generator.tokens();
    const auto &keys = generator.contentKeys();
    std::size_t common = 0;
    // Images of one size expand to the same placeholder tokens, so the keys are what tells two
    // pictures apart.
    while (common < tokens.size() && common < m_tokens.size() && tokens[common] == m_tokens[common] &&
           keys[common] == m_keys[common])
        ++common;
    return common;
}

} // namespace qm::engine
