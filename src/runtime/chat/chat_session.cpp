/*
 * Turns a user message into a streamed reply: respond() renders the whole conversation through the
 * chat template, encodes it, places the image embeddings, feeds what the generator's cache lacks,
 * then picks, decodes and feeds one token at a time. The generator outlives the turn, so the next
 * prompt reuses the prefix it shares with the cached tokens. m_mutex is held for the whole turn,
 * which makes history() and waitUntilIdle() on another thread wait for its end. History grows only
 * after generation, so a turn that throws leaves it unchanged.
 */
#include "runtime/chat/chat_session.h"

#include "runtime/chat/chat_errors.h"
#include "runtime/chat/reply_decoder.h"

#include <algorithm>

namespace qm::chat {

namespace {

// A null flag means the caller cannot cancel. Relaxed order is enough, as only the flag's own
// value matters here.
bool isSet(const std::atomic<bool>* flag)
{
    return flag && flag->load(std::memory_order_relaxed);
}

const char* roleName(ChatMessage::Role role)
{
    switch (role) {
    case ChatMessage::Role::system: return "system";
    case ChatMessage::Role::user: return "user";
    case ChatMessage::Role::assistant: return "assistant";
    case ChatMessage::Role::tool: return "tool";
    }
    return "user";
}

// A key of an image's pixels (FNV-1a over size and bytes), never 0: cached rows of one image are
// reused only for the same image.
std::uint64_t imageContentKey(const ChatImage& image)
{
    std::uint64_t hash = 1469598103934665603ull;
    const auto mix = [&](std::uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    // The size is hashed ahead of the pixels, each side as four bytes from the lowest up, so a 2 x
    // 6 and a 3 x 4 image with the same 36 bytes give different input.
    for (const int side : {image.width, image.height})
        for (int shift = 0; shift < 32; shift += 8)
            mix(static_cast<std::uint8_t>(static_cast<std::uint32_t>(side) >> shift));
    for (const std::uint8_t byte : image.rgb)
        mix(byte);
    return hash == 0 ? 1 : hash;
}

bool hasTools(const nlohmann::ordered_json& tools)
{
    return tools.is_array() && !tools.empty();
}

// `warm` when it was made for the same loaded model and shape, else an empty cache.
engine::Generator startingGenerator(const ChatModel& model, const ChatSettings& settings,
                                    std::optional<engine::Generator> warm)
{
    const std::shared_ptr<const engine::LoadedModel>& engineModel = model.engineModel();
    const int context = std::max(0, settings.contextLength);
    // The warm cache must belong to the very same model object, compared by address. Its length is
    // checked against what contextLengthFor() makes of the setting, not against the setting
    // itself.
    if (warm && &warm->model() == engineModel.get() &&
        warm->contextLength() == engine::Generator::contextLengthFor(*engineModel, context) &&
        warm->prefillStep() == std::max(1, settings.prefillStep))
        return std::move(*warm);
    return engine::Generator(engineModel, context, settings.prefillStep);
}

} // namespace

// The generator is built from the members m_model and m_settings, since the parameters are moved
// from by then; both must therefore be declared before m_generator. Tools that are not a filled
// array are stored as JSON null.
ChatSession::ChatSession(std::shared_ptr<const ChatModel> model, std::optional<ChatInstructions> instructions,
                         std::vector<ChatMessage> history, ChatSettings settings, nlohmann::ordered_json tools,
                         std::optional<engine::Generator> warm)
    : m_model(std::move(model))
    , m_instructions(std::move(instructions))
    , m_settings(std::move(settings))
    , m_tools(hasTools(tools) ? std::move(tools) : nlohmann::ordered_json(nullptr))
    , m_history(std::move(history))
    , m_generator(startingGenerator(*m_model, m_settings, std::move(warm)))
{
}

nlohmann::ordered_json ChatSession::renderedMessages(const std::string& userText, std::size_t imageCount,
                                                     const PlainSpellings& plain) const
{
    auto messages = nlohmann::ordered_json::array();
    // The instructions' text holds the project path, which may spell any token; only our tool
    // prompt keeps the call markup it shows. The model's own replies keep their call and thought
    // markup (Gemma's template strips thought channels) but not turn markers, which a reply can
    // only hold as text (an edit's arguments quoting a file).
    if (m_instructions) {
        std::string content = plain.hide(m_instructions->text, SpellingKind::markup);
        // The blank line goes in only between two texts: with empty instructions the message
        // starts directly with the tool prompt.
        if (!m_instructions->toolPrompt.empty())
            content += (content.empty() ? "" : "\n\n") + plain.hide(m_instructions->toolPrompt, SpellingKind::special);
        messages.push_back({{"role", "system"}, {"content", std::move(content)}});
    }
    for (const ChatMessage& message : m_history) {
        const auto kind = message.role == ChatMessage::Role::assistant ? SpellingKind::special : SpellingKind::markup;
        messages.push_back({{"role", roleName(message.role)}, {"content", plain.hide(message.content, kind)}});
    }
    if (imageCount == 0) {
        messages.push_back({{"role", "user"}, {"content", plain.hide(userText, SpellingKind::markup)}});
        return messages;
    }
    // With images the content becomes a list: one part per image, then the text. The parts carry
    // no pixels; the embeddings are matched to the placeholders later, in placeImages().
    auto content = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < imageCount; ++i)
        content.push_back({{"type", "image"}});
    content.push_back({{"type", "text"}, {"text", plain.hide(userText, SpellingKind::markup)}});
    messages.push_back({{"role", "user"}, {"content", std::move(content)}});
    return messages;
}

// Cuts the cache back to the prefix it shares with the prompt and feeds the rest; respond() takes
// false as cancelled. If all 120 tokens of a prompt are cached, keep is 119 and one token is fed.
// The prompt must not be empty, or size() - 1 would wrap around.
bool ChatSession::feedPrompt(const engine::MultimodalPrompt& prompt, const std::atomic<bool>* cancel)
{
    // At least the last prompt token is fed again, so the logits belong to this prompt.
    const std::size_t keep = std::min(prompt.cachedPrefix(m_generator), prompt.tokens().size() - 1);
    m_generator.truncate(static_cast<int>(keep));
    return m_generator.feed(prompt.from(m_generator.tokens().size()), cancel);
}

// Reads the logits of the latest feed, so a feed must come first. A tokenPicker in the settings
// replaces the sampler, and temperature, topP and seed then have no effect.
TokenId ChatSession::nextToken(engine::Sampler& sampler) const
{
    return m_settings.tokenPicker ? m_settings.tokenPicker(m_generator.logits()) : m_generator.pick(sampler);
}

bool ChatSession::isEndOfSequence(TokenId id) const
{
    const auto& ends = m_model->endOfSequenceIds();
    return std::find(ends.begin(), ends.end(), id) != ends.end();
}

// Cancelling is seen between images, not within one, and shows as a result shorter than the input.
// checkImages() must have passed, since a text-only model has a null encoder.
std::vector<engine::ImageEmbeddings> ChatSession::encodeImages(const std::vector<ChatImage>& images,
                                                               const std::atomic<bool>* cancel) const
{
    std::vector<engine::ImageEmbeddings> encoded;
    for (const ChatImage& image : images) {
        if (isSet(cancel))
            break;
        encoded.push_back(m_model->imageEncoder()->encode(image.rgb, image.width, image.height));
    }
    return encoded;
}

engine::MultimodalPrompt ChatSession::placeImages(const std::vector<TokenId>& ids, const std::vector<ChatImage>& images,
                                                  const std::vector<engine::ImageEmbeddings>& encoded) const
{
    // Without embeddings the prompt is built directly, because a text-only model has no encoder to
    // call.
    if (encoded.empty())
        return engine::MultimodalPrompt(ids, m_model->imagePlaceholder(), {}, m_model->engineModel()->config().hiddenSize);
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < encoded.size(); ++i)
        keys.push_back(imageContentKey(images[i]));
    return m_model->imageEncoder()->placeImages(ids, m_model->imagePlaceholder(), encoded, keys);
}

void ChatSession::checkImages(const std::vector<ChatImage>& images) const
{
    if (images.empty())
        return;
    if (!m_model->readsImages())
        throw ImageInputError("This model cannot read images; send the turn without them.");
    for (std::size_t i = 0; i < images.size(); ++i) {
        const ChatImage& image = images[i];
        // The sign is tested before the casts, which would turn a negative side into a huge one;
        // multiplying as size_t avoids int overflow. A 2 x 2 image needs exactly 12 bytes.
        if (image.width <= 0 || image.height <= 0 ||
            image.rgb.size() != std::size_t(image.width) * std::size_t(image.height) * 3)
            throw ImageInputError("Image " + std::to_string(i + 1) + " has " + std::to_string(image.rgb.size()) +
                                  " bytes of pixels for a size of " + std::to_string(image.width) + " x " +
                                  std::to_string(image.height) + ".");
    }
}

ChatCompletion ChatSession::respond(const std::string& userText, const ChatEventHandler& onEvent,
                                    const std::atomic<bool>* cancel)
{
    return respond(userText, {}, onEvent, cancel);
}

// Unusable images, an empty prompt and a prompt that fills the context throw before the
// generator's cache is touched. Cancelling, a handler that returns false and a full context are no
// errors: they end the turn with a reason in the completion.
ChatCompletion ChatSession::respond(const std::string& userText, const std::vector<ChatImage>& images,
                                    const ChatEventHandler& onEvent, const std::atomic<bool>* cancel)
{
    std::lock_guard lock(m_mutex);
    checkImages(images);
    const ChatTokenizer& tokenizer = m_model->tokenizer();
    // Token spellings in the conversation's texts stay text: only the template's own markers
    // become turn markers, and only its placeholders, one per attached image, become images.
    std::vector<std::string_view> texts{userText};
    if (m_instructions) {
        texts.push_back(m_instructions->text);
        texts.push_back(m_instructions->toolPrompt);
    }
    for (const ChatMessage& message : m_history)
        texts.push_back(message.content);
    // Needs a name of its own: texts holds views, and a view of the temporary string from dump()
    // would dangle.
    const std::string toolText = m_tools.dump();
    texts.push_back(toolText);
    const PlainSpellings plain(m_model->tokenSpellings(), texts);
    const std::string promptText = tokenizer.applyChatTemplate(renderedMessages(userText, images.size(), plain),
                                                               m_tools, nlohmann::ordered_json::object());
    const std::vector<TokenId> ids = plain.encode(tokenizer, promptText);
    if (ids.empty())
        throw ChatError("The chat template rendered an empty prompt.");
    const std::vector<engine::ImageEmbeddings> encoded = encodeImages(images, cancel);
    const bool cancelledWhileEncoding = encoded.size() < images.size();
    const engine::MultimodalPrompt prompt = placeImages(ids, images, encoded);
    const int promptSize = static_cast<int>(prompt.tokens().size());
    const int context = m_generator.contextLength();
    // Measured on the placed prompt rather than on ids. With a context of 4096, a prompt of 4096
    // tokens is refused, while 4095 leaves room for one reply token.
    if (promptSize >= context)
        throw PromptTooLongError(promptSize, context);

    ChatCompletion completion;
    completion.promptTokens = promptSize;
    completion.contextLength = context;
    const std::size_t forwardedBefore = m_generator.forwardedTokens();
    // Calls in a form other than JSON are parsed even when the tools were only described in the
    // instructions: the text tool-call extraction after the reply reads JSON alone.
    const auto format = m_model->toolCallFormat();
    const auto toolCallFormat =
        hasTools(m_tools) || format != runtime::ToolCallFormat::Json ? std::optional(format) : std::nullopt;
    ReplyDecoder decoder(tokenizer, toolCallFormat, m_tools);
    // Stops at the first event the handler refuses, so the rest of that batch is not delivered; an
    // empty batch counts as accepted.
    const auto deliver = [&](const std::vector<ChatEvent>& events) {
        return std::all_of(events.begin(), events.end(), [&](const ChatEvent& event) { return onEvent(event); });
    };

    if (cancelledWhileEncoding || !feedPrompt(prompt, cancel)) {
        completion.reason = FinishReason::cancelled;
    } else {
        // The counter runs across turns, so the difference is what this prompt cost: 1000 tokens
        // with 40 forwarded means 960 came from the cache. It must be read before the loop feeds
        // reply tokens.
        completion.cachedPromptTokens =
            promptSize - static_cast<int>(m_generator.forwardedTokens() - forwardedBefore);
        engine::Sampler sampler({m_settings.temperature, m_settings.topP, m_settings.seed});
        for (;;) {
            if (isSet(cancel)) {
                completion.reason = FinishReason::cancelled;
                break;
            }
            const TokenId token = nextToken(sampler);
            // The end token is neither counted, decoded nor fed.
            if (isEndOfSequence(token)) {
                completion.reason = FinishReason::endOfSequence;
                break;
            }
            ++completion.completionTokens;
            if (!deliver(decoder.push(token))) {
                completion.reason = FinishReason::abandoned;
                break;
            }
            // The cache never grows past the context, so an endless reply stops here.
            if (static_cast<int>(m_generator.tokens().size()) + 1 >= context) {
                // With a context of 100 and a prompt of 97, the third reply token gives 99 + 1 and
                // stops the loop; it has been delivered but is not fed.
                completion.reason = FinishReason::contextLength;
                break;
            }
            // Adds the token to the cache and produces the logits for the next pick.
            m_generator.feed(std::span(&token, 1));
        }
    }
    // The decoder may still hold events, so it is finished after a cancelled turn too. The
    // completion is the last event, and its handler result is ignored because nothing follows; an
    // abandoned turn gets neither.
    if (completion.reason != FinishReason::abandoned) {
        if (deliver(decoder.finish()))
            onEvent(completion);
        else
            completion.reason = FinishReason::abandoned;
    }

    // Only the text is kept, so later turns render this message without its images. Cancelled and
    // abandoned turns are recorded as well, which keeps user and assistant entries in pairs.
    m_history.push_back({ChatMessage::Role::user, userText});
    m_history.push_back({ChatMessage::Role::assistant, decoder.text()});
    return completion;
}

// Taking the lock once waits out a running turn; another may start as soon as this returns.
void ChatSession::waitUntilIdle() const
{
    std::lock_guard lock(m_mutex);
}

std::vector<ChatMessage> ChatSession::history() const
{
    std::lock_guard lock(m_mutex);
    return m_history;
}

// Callable only on a session being given up, as its generator is moved out. The result can be
// passed as warm to a new session, which reuses the cache if model and shape match.
engine::Generator ChatSession::releaseGenerator() &&
{
    std::lock_guard lock(m_mutex);
    return std::move(m_generator);
}

} // namespace qm::chat
