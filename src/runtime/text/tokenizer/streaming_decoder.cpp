#include "runtime/text/tokenizer/streaming_decoder.h"

#include "runtime/text/utf8_text.h"

namespace qm::runtime {

StreamingDecoder::StreamingDecoder(Tokenizer tokenizer, bool skipSpecialTokens)
    : m_tokenizer(std::move(tokenizer))
    , m_skipSpecialTokens(skipSpecialTokens)
{
}

std::string StreamingDecoder::push(TokenId id)
{
    m_pending += m_tokenizer.tokenBytes(id, m_skipSpecialTokens);
    std::string out;
    std::size_t pos = 0;
    while (pos < m_pending.size()) {
        const utf8::Step step = utf8::decodeAt(m_pending, pos);
        if (step.status == utf8::Status::Truncated)
            break;
        if (step.status == utf8::Status::Valid)
            out.append(m_pending, pos, step.length);
        else
            out.append(utf8::kReplacement);
        pos += step.length;
    }
    m_pending.erase(0, pos);
    return out;
}

std::string StreamingDecoder::flush()
{
    std::string out = utf8::sanitize(m_pending);
    m_pending.clear();
    return out;
}

} // namespace qm::runtime
