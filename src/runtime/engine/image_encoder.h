#pragma once

#include "runtime/engine/loaded_model.h"
#include "runtime/engine/multimodal_prompt.h"
#include "runtime/engine/vision/gemma4_vision.h"
#include "runtime/engine/vision/image_preprocessor.h"
#include "runtime/engine/vision/qwen2_5_vl_vision.h"

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace qm::engine {

// The image side of a vision-language model folder: its vision tower and the preprocessing its
// processor configuration asks for, over the loaded model's mapped weights. Two kinds: the
// Qwen2.5-VL tower (qwen2_5_vl) and the Gemma 4 tower (gemma4 folders that hold one).
class ImageEncoder
{
public:
    // Whether the folder's model kind carries a vision tower (qwen2_5_vl).
    static bool isVisionLanguage(const ModelConfig &config);

    // Vision-language kinds are tried first: for one, the tower and the preprocessing are loaded;
    // a gemma4 folder loads its tower when it holds one; any other kind gives nullptr. Throws
    // EngineError for a faulty vision_config, tower or processor configuration, or a tower whose
    // output does not fit the decoder.
    static std::unique_ptr<const ImageEncoder> load(std::shared_ptr<const LoadedModel> model);

    // Encodes 8-bit RGB pixels (rows top to bottom, width * height * 3 bytes): resized to the
    // preprocessing's size, then the tower's rows, one per image token of the prompt. Throws
    // EngineError for a size the preprocessing refuses.
    ImageEmbeddings encode(std::span<const std::uint8_t> rgb, int width, int height) const;

    // The rendered prompt's ids with the encoded images in place: the last images.size()
    // `placeholder` tokens take the images in order (imageKeys: a non-zero key of each image's
    // content), the Qwen2.5-VL way (one token per merged patch at grid positions) or the Gemma 4
    // way (framed soft tokens, plain positions, each image fed in one step).
    MultimodalPrompt placeImages(std::span<const std::int32_t> ids, std::int32_t placeholder,
                                 std::span<const ImageEmbeddings> images,
                                 std::span<const std::uint64_t> imageKeys) const;

    // The Gemma 4 image tokens from config.json; nullptr for a Qwen2.5-VL tower.
    const Gemma4ImageTokens *gemma4Tokens() const;

private:
    struct Qwen25Side
    {
        ImagePreprocessorConfig preprocessing;
        Qwen25VisionTower tower;
    };
    struct Gemma4Side
    {
        Gemma4ImageConfig preprocessing;
        std::unique_ptr<const Gemma4VisionTower> tower;
    };

    ImageEncoder(std::shared_ptr<const LoadedModel> model, std::variant<Qwen25Side, Gemma4Side> side);
    static std::unique_ptr<const ImageEncoder> loadGemma4(std::shared_ptr<const LoadedModel> model);

    std::shared_ptr<const LoadedModel> m_model; // keeps the mapped weights the tower reads
    std::variant<Qwen25Side, Gemma4Side> m_side;
};

} // namespace qm::engine
