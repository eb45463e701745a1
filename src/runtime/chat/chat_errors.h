#pragma once

#include <stdexcept>
#include <string>

namespace qm::chat {

// Every failure of a chat model or session (a folder that cannot be loaded, a prompt that does
// not fit the context) is thrown as this or one of its kinds, with a readable message.
class ChatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The model's tokenizer has no chat template, so no conversation can be rendered.
class MissingChatTemplateError : public ChatError {
public:
    using ChatError::ChatError;
};

// A downloader was given a repository id that is not "namespace/name".
class InvalidRepositoryError : public ChatError {
public:
    explicit InvalidRepositoryError(const std::string& repository)
        : ChatError("\"" + repository + "\" is not a model repository id (namespace/name)")
        , m_repository(repository)
    {
    }

    const std::string& repository() const { return m_repository; }

private:
    std::string m_repository;
};

// The rendered conversation alone fills the model's context, leaving no room for a reply.
class PromptTooLongError : public ChatError {
public:
    PromptTooLongError(int promptTokens, int contextLength)
        : ChatError("The conversation is " + std::to_string(promptTokens) +
                    " tokens long, which leaves no room for a reply within the model's context of " +
                    std::to_string(contextLength) + " tokens. Start a new conversation or shorten it.")
    {
    }
};

// A reply stopped because prompt and reply filled the model's context; what it wrote up to there
// stands, but it is unfinished (a call or an answer may be cut off).
class ReplyCutOffError : public ChatError {
public:
    ReplyCutOffError(int contextLength, int promptTokens, int replyTokens)
        : ChatError("The reply was cut off after " + std::to_string(replyTokens) + " tokens: with the " +
                    std::to_string(promptTokens) + " tokens of the conversation it filled the model's context of " +
                    std::to_string(contextLength) + " tokens. Ask for a shorter reply or start a new conversation.")
    {
    }
};

// Images were sent to a model that has no vision tower, or an image's pixels do not match its size.
class ImageInputError : public ChatError {
public:
    using ChatError::ChatError;
};

} // namespace qm::chat
