#pragma once

#include "runtime/chat/chat_model.h"
#include "runtime/chat/chat_types.h"
#include "runtime/chat/plain_spellings.h"
#include "runtime/engine/generator.h"
#include "runtime/engine/multimodal_prompt.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::chat {

// One conversation with a loaded model: instructions, earlier messages, settings and tool
// descriptions, and the key-value cache of what the model has read so far. Each turn renders
// the whole conversation through the chat template and feeds only what the cache does not
// already hold. Turns run one at a time (a turn holds the session's lock).
class ChatSession final {
public:
    // tools: the tool descriptions ({"type": "function", "function": {...}}), or null for none;
    // without tools the reply is all text.
    // warm: the key-value cache of an earlier session (releaseGenerator()), so that the prefix
    // this conversation shares with it is not read again; used only when made on the same loaded
    // model with the same context length and prefill step, else the session starts empty.
    ChatSession(std::shared_ptr<const ChatModel> model, std::optional<ChatInstructions> instructions,
                std::vector<ChatMessage> history, ChatSettings settings,
                nlohmann::ordered_json tools = nullptr, std::optional<engine::Generator> warm = std::nullopt);

    // Sends one user turn and generates the reply on the calling thread, passing its events to
    // onEvent as they come: text pieces and tool calls, then one ChatCompletion (none when
    // onEvent abandoned the reply). Ends at an end token, when `cancel` is set (checked between
    // tokens and between prompt steps), when onEvent returns false, or when prompt and reply
    // fill the context; the turn and the reply then join the conversation. Throws
    // PromptTooLongError when the prompt alone fills the context, MissingChatTemplateError and
    // other errors of the tokenizer or engine as they come.
    ChatCompletion respond(const std::string& userText, const ChatEventHandler& onEvent,
                           const std::atomic<bool>* cancel = nullptr);
    // The same with the turn's images, in order: the turn is rendered as a content list (the
    // images, then the text) and each image's placeholder gets the vision tower's rows. Images
    // are read with this turn only; the turn joins the conversation as its text. Throws
    // ImageInputError, before anything is read, when the model cannot read images or an image's
    // pixels do not match its size.
    ChatCompletion respond(const std::string& userText, const std::vector<ChatImage>& images,
                           const ChatEventHandler& onEvent, const std::atomic<bool>* cancel = nullptr);

    // Returns once no turn is running (takes and gives back the session's lock).
    void waitUntilIdle() const;

    // The conversation after the instructions, turns answered so far included.
    std::vector<ChatMessage> history() const;

    // Hands over the key-value cache, for a later session on the same model. Call once no
    // turn runs (after waitUntilIdle()); the session is then spent.
    engine::Generator releaseGenerator() &&;

private:
    void checkImages(const std::vector<ChatImage>& images) const;
    // The vision tower's rows of each image, in order; fewer when `cancel` is set meanwhile.
    std::vector<engine::ImageEmbeddings> encodeImages(const std::vector<ChatImage>& images,
                                                      const std::atomic<bool>* cancel) const;
    // The prompt's ids with the encoded images (of `images`, in order) in their placeholders' place.
    engine::MultimodalPrompt placeImages(const std::vector<TokenId>& ids, const std::vector<ChatImage>& images,
                                         const std::vector<engine::ImageEmbeddings>& encoded) const;
    // The conversation for the template, its texts with the image tokens' spellings hidden; the
    // new turn is a content list when it has images.
    nlohmann::ordered_json renderedMessages(const std::string& userText, std::size_t imageCount,
                                            const PlainSpellings& plain) const;
    // Puts the prompt's tokens in the cache, reusing the prefix it already holds with the same
    // content (images included); false when cancelled.
    bool feedPrompt(const engine::MultimodalPrompt& prompt, const std::atomic<bool>* cancel);
    TokenId nextToken(engine::Sampler& sampler) const;
    bool isEndOfSequence(TokenId id) const;

    const std::shared_ptr<const ChatModel> m_model;
    const std::optional<ChatInstructions> m_instructions;
    const ChatSettings m_settings;
    const nlohmann::ordered_json m_tools;

    mutable std::mutex m_mutex;         // held by a running turn
    std::vector<ChatMessage> m_history; // guarded by m_mutex
    engine::Generator m_generator;      // guarded by m_mutex
};

} // namespace qm::chat
