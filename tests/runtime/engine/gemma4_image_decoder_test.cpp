// The gemma4 decoder with an image in the prompt against the NumPy forward pass
// (scripts/reference/make_gemma4_vision_model.py): the soft tokens in place of the image tokens'
// embeddings, unscaled; one image's tokens seeing each other both ways in the sliding layers;
// steps that would cut the image; the cache across cuts; the tower through ImageEncoder.
#include "runtime/engine/engine_error.h"
#include "runtime/engine/image_encoder.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/multimodal_prompt.h"
#include "test_models.h"

#include <gtest/gtest.h>

namespace qm::engine::test {
namespace {

constexpr float kLogitTolerance = 5e-4f; // as for the text-only reference models
const char *const kModel = "gemma4-vision-q4-g64";

struct ImagePrompt
{
    std::vector<std::int32_t> rendered; // as the template and tokenizer give it: one <|image|>
    std::vector<std::int32_t> expanded; // begin, the soft tokens, end
    std::size_t imageStart = 0;         // the first soft token
    std::vector<float> softTokens;      // the vision reference's rows
    int count = 0;
    std::vector<std::vector<float>> logits;
    int width = 0, height = 0;
};

ImagePrompt loadImagePrompt(ActivationPrecision precision)
{
    const auto expected = readJsonFile(referenceModelPath(kModel) / "decoder_expected.json");
    const std::string suffix = precision == ActivationPrecision::Int8 ? "_int8" : "";
    ImagePrompt p;
    p.expanded = expected.at("prompt").get<std::vector<std::int32_t>>();
    p.imageStart = expected.at("image_start").get<std::size_t>();
    p.logits = expected.at("logits" + suffix).get<std::vector<std::vector<float>>>();
    for (const auto &row : expected.at("soft_tokens" + suffix)) {
        ++p.count;
        for (const auto &value : row)
            p.softTokens.push_back(value.get<float>());
    }
    p.width = expected.at("image").at("width");
    p.height = expected.at("image").at("height");
    const auto begin = p.expanded.begin();
    p.rendered.assign(begin, begin + static_cast<std::ptrdiff_t>(p.imageStart - 1));
    p.rendered.push_back(p.expanded[p.imageStart]);
    p.rendered.insert(p.rendered.end(), begin + static_cast<std::ptrdiff_t>(p.imageStart) + p.count + 1,
                      p.expanded.end());
    return p;
}

class Gemma4ImageDecoderTest : public ::testing::TestWithParam<ActivationPrecision>
{
protected:
    void SetUp() override
    {
        model = referenceModel(kModel, GetParam());
        p = loadImagePrompt(GetParam());
        ASSERT_EQ(p.softTokens.size(), static_cast<std::size_t>(p.count) * model->config().hiddenSize);
    }
    Gemma4ImageTokens imageTokens() const
    {
        return {p.expanded[p.imageStart], p.expanded[p.imageStart - 1], p.expanded[p.imageStart + p.count]};
    }
    MultimodalPrompt expand(std::uint64_t key = 0x5eed) const
    {
        const Gemma4PromptImage image{p.count, p.softTokens.data(), static_cast<std::size_t>(model->config().hiddenSize)};
        return MultimodalPrompt(expandGemma4Images(p.rendered, imageTokens(), std::span(&image, 1)),
                                std::span(&key, 1));
    }

    std::shared_ptr<const LoadedModel> model;
    ImagePrompt p;
};

TEST_P(Gemma4ImageDecoderTest, PrefillLogitsMatchAtEveryPosition)
{
    const MultimodalPrompt prompt = expand();
    ASSERT_EQ(prompt.tokens(), p.expanded);
    const FeedInput input = prompt.from(0);
    const int vocab = model->config().vocabSize;
    const int n = static_cast<int>(input.tokens.size());
    KvCache cache = model->transformer().makeCache(64);
    ForwardScratch scratch;
    scratch.projector.setPrecision(GetParam());
    std::vector<float> logits(static_cast<std::size_t>(n) * vocab);
    model->transformer().forward(
        ForwardInput{input.tokens, input.embeddingRows, input.positions, input.imageOfToken}, 0, cache, scratch,
        model->pool(), true, logits.data());
    for (int t = 0; t < n; ++t) {
        EXPECT_LT(maxDifference(std::span(logits).subspan(t * vocab, vocab), p.logits[t]), kLogitTolerance)
            << "position " << t;
    }
}

TEST_P(Gemma4ImageDecoderTest, StepsNeverCutTheImage)
{
    // Steps ending just before, inside and just after the image's tokens, and shorter than it.
    const MultimodalPrompt prompt = expand();
    const int image = static_cast<int>(p.imageStart);
    for (const int step : {1, 2, image, image + 1, image + 3, image + p.count, 512}) {
        SCOPED_TRACE("steps of " + std::to_string(step));
        Generator generator(model, 0, step);
        ASSERT_TRUE(generator.feed(prompt.from(0)));
        EXPECT_LT(maxDifference(generator.logits(), p.logits.back()), kLogitTolerance);
    }
}

TEST_P(Gemma4ImageDecoderTest, ACutInsideTheImageResumesFromTheCache)
{
    const MultimodalPrompt prompt = expand();
    const std::size_t keep = p.imageStart + 5;
    // Kept by the rings (a cut right after the prompt), and not kept (after many more tokens, the
    // rings have moved on: the text before the image is fed again).
    for (const int extra : {0, 24}) {
        SCOPED_TRACE(std::to_string(extra) + " tokens after the prompt");
        Generator generator(model, 0, 8);
        ASSERT_TRUE(generator.feed(prompt.from(0)));
        for (int i = 0; i < extra; ++i) {
            const std::int32_t token = 40 + i;
            generator.feed(std::span(&token, 1));
        }
        generator.truncate(static_cast<int>(keep));
        EXPECT_EQ(prompt.cachedPrefix(generator), generator.tokens().size());
        ASSERT_TRUE(generator.feed(prompt.from(generator.tokens().size())));
        EXPECT_LT(maxDifference(generator.logits(), p.logits.back()), kLogitTolerance);
    }

    // The same tokens with another image reuse only the text before it.
    Generator generator(model);
    ASSERT_TRUE(generator.feed(prompt.from(0)));
    EXPECT_EQ(expand(0xbeef).cachedPrefix(generator), p.imageStart);
}

TEST_P(Gemma4ImageDecoderTest, TheFolderLoadsItsTowerAsTheImageEncoder)
{
    const auto encoder = ImageEncoder::load(model);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->gemma4Tokens());
    EXPECT_EQ(encoder->gemma4Tokens()->begin, imageTokens().begin);
    EXPECT_EQ(encoder->gemma4Tokens()->end, imageTokens().end);
    const ImageEmbeddings image = encoder->encode(formulaPixels(p.width, p.height, false), p.width, p.height);
    ASSERT_EQ(image.tokens, p.count);
    EXPECT_LT(maxDifference(image.rows, p.softTokens), kLogitTolerance);

    const std::uint64_t key = 7;
    const MultimodalPrompt prompt = encoder->placeImages(p.rendered, imageTokens().image, std::span(&image, 1),
                                                         std::span(&key, 1));
    EXPECT_EQ(prompt.tokens(), p.expanded);
    Generator generator(model);
    ASSERT_TRUE(generator.feed(prompt.from(0)));
    EXPECT_LT(maxDifference(generator.logits(), p.logits.back()), 2e-3f); // the tower's own rows
}

INSTANTIATE_TEST_SUITE_P(Paths, Gemma4ImageDecoderTest,
                         ::testing::Values(ActivationPrecision::Float32, ActivationPrecision::Int8),
                         [](const auto &info) { return info.param == ActivationPrecision::Int8 ? "int8" : "float32"; });

TEST(Gemma4ImageDecoder, AFolderWithoutAVisionTowerReadsNoImages)
{
    EXPECT_FALSE(ImageEncoder::load(referenceModel("gemma4-dense-q4-g64-mixed8")));
}

} // namespace
} // namespace qm::engine::test
