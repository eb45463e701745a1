#include "runtime/text/tokenizer/split_regex.h"

#include "runtime/text/text_errors.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qm::runtime {

struct SplitRegex::Code {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Code() { pcre2_code_free(code); }
};

namespace {

// The split patterns use no capture groups beyond a few; the whole match is all we read.
constexpr uint32_t kOvectorPairs = 32;

// Per-thread match state: match data and a JIT stack large enough for long runs of one class.
class MatchScratch final {
public:
    MatchScratch()
        : m_data(pcre2_match_data_create(kOvectorPairs, nullptr))
        , m_context(pcre2_match_context_create(nullptr))
        , m_stack(pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr))
    {
        if (!m_data || !m_context)
            throw TokenizerError("out of memory for the pre-tokenizer pattern");
        if (m_stack)
            pcre2_jit_stack_assign(m_context, nullptr, m_stack);
    }
    ~MatchScratch()
    {
        pcre2_jit_stack_free(m_stack);
        pcre2_match_context_free(m_context);
        pcre2_match_data_free(m_data);
    }
    MatchScratch(const MatchScratch&) = delete;
    MatchScratch& operator=(const MatchScratch&) = delete;

    pcre2_match_data* data() const { return m_data; }
    pcre2_match_context* context() const { return m_context; }

private:
    pcre2_match_data* m_data;
    pcre2_match_context* m_context;
    pcre2_jit_stack* m_stack;
};

} // namespace

SplitRegex::SplitRegex(std::string_view pattern)
    : m_code(std::make_unique<Code>())
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!m_code->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw TokenizerError("pre-tokenizer pattern does not compile at offset " + std::to_string(offset) + ": "
                             + reinterpret_cast<const char*>(message));
    }
    m_code->jit = pcre2_jit_compile(m_code->code, PCRE2_JIT_COMPLETE) == 0;
}

SplitRegex::~SplitRegex() = default;

template <typename OnMatch>
void SplitRegex::forEachMatch(std::string_view text, OnMatch&& onMatch) const
{
    thread_local const MatchScratch scratch;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t start = 0;
    while (start <= text.size()) {
        const int rc = m_code->jit
            ? pcre2_jit_match(m_code->code, subject, text.size(), start, 0, scratch.data(), scratch.context())
            : pcre2_match(m_code->code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, scratch.data(),
                          scratch.context());
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        if (rc < 0) {
            // The matcher's own limits (steps, heap, depth) end a pattern that backtracks without end.
            PCRE2_UCHAR message[256];
            if (pcre2_get_error_message(rc, message, sizeof message) < 0)
                throw TokenizerError("the pre-tokenizer pattern gave up on this text (error " + std::to_string(rc) + ")");
            throw TokenizerError(std::string("the pre-tokenizer pattern gave up on this text: ")
                                 + reinterpret_cast<const char*>(message));
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data());
        const std::size_t matchStart = ovector[0];
        const std::size_t matchEnd = ovector[1];
        if (matchEnd == matchStart) {
            // Empty match: step over one character.
            std::size_t next = matchStart + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
                ++next;
            start = next;
            continue;
        }
        onMatch(matchStart, matchEnd);
        start = matchEnd;
    }
}

void SplitRegex::splitIsolated(std::string_view text, std::vector<std::string_view>& pieces) const
{
    std::size_t gapStart = 0;
    forEachMatch(text, [&](std::size_t matchStart, std::size_t matchEnd) {
        if (matchStart > gapStart)
            pieces.push_back(text.substr(gapStart, matchStart - gapStart));
        pieces.push_back(text.substr(matchStart, matchEnd - matchStart));
        gapStart = matchEnd;
    });
    if (gapStart < text.size())
        pieces.push_back(text.substr(gapStart));
}

void SplitRegex::splitMergedWithPrevious(std::string_view text, std::vector<std::string_view>& pieces) const
{
    // A match joins the gap before it; a match right after another one stands alone.
    std::size_t pieceStart = 0;
    forEachMatch(text, [&](std::size_t, std::size_t matchEnd) {
        pieces.push_back(text.substr(pieceStart, matchEnd - pieceStart));
        pieceStart = matchEnd;
    });
    if (pieceStart < text.size())
        pieces.push_back(text.substr(pieceStart));
}

} // namespace qm::runtime
