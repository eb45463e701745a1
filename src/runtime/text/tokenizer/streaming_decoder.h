#pragma once

#include "runtime/text/tokenizer/tokenizer.h"

#include <string>

namespace qm::runtime {

// Turns generated token ids into text pieces as they arrive, never splitting a UTF-8 character:
// bytes of an unfinished character wait for the next token. Bytes that can never become a
// character are written as U+FFFD at once. One decoder per generation; not thread-safe.
class StreamingDecoder final {
public:
    explicit StreamingDecoder(Tokenizer tokenizer, bool skipSpecialTokens = false);

    // The text completed by this token (may be empty).
    std::string push(TokenId id);

    // The text still held back (an unfinished character, as U+FFFD); the decoder is then empty.
    std::string flush();

private:
    Tokenizer m_tokenizer;
    bool m_skipSpecialTokens;
    std::string m_pending;  // bytes of an unfinished character
};

} // namespace qm::runtime
