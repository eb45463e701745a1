/*
 * Wraps a compiled PCRE2 pattern to search UTF-8 bytes for a literal text. The constructor
 * compiles once, makeScratch gives each thread its own match data, and find writes only into that
 * Scratch, so the shared pattern stays unchanged.
 */
#include "tools/literal_matcher.h"

#include "model/tool_types.h"

// Must come before the include: it selects the 8-bit functions behind the unsuffixed pcre2 names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qm {

// Frees the pattern even when the constructor throws, since m_code is already built by then.
struct LiteralMatcher::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

LiteralMatcher::Scratch::~Scratch()
{
    pcre2_match_data_free(static_cast<pcre2_match_data*>(m_matchData));
}

LiteralMatcher::LiteralMatcher(const QString& literal, bool caseSensitive)
    : m_code(std::make_unique<Code>())
    , m_characters(literal.toUcs4().size())
{
    const QByteArray pattern = literal.toUtf8();
    // PCRE2_LITERAL takes metacharacters as plain text: "a.b" does not match "axb".
    uint32_t options = PCRE2_LITERAL | PCRE2_UTF;
    if (!caseSensitive)
        options |= PCRE2_CASELESS;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    m_code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.constData()), PCRE2_SIZE(pattern.size()),
                                 options, &errorCode, &errorOffset, nullptr);
    if (!m_code->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        throw ToolError(std::string("Invalid search query: ") + reinterpret_cast<const char*>(message));
    }
    pcre2_jit_compile(m_code->code, PCRE2_JIT_COMPLETE); // falls back to the interpreter on failure
}

LiteralMatcher::~LiteralMatcher() = default;

std::unique_ptr<LiteralMatcher::Scratch> LiteralMatcher::makeScratch() const
{
    return std::unique_ptr<Scratch>(new Scratch(pcre2_match_data_create_from_pattern(m_code->code, nullptr)));
}

std::ptrdiff_t LiteralMatcher::find(Scratch& scratch, const char* data, std::size_t size, std::size_t from) const
{
    // Skips PCRE2's own UTF-8 check, hence the caller's duty to pass valid bytes.
    const int rc = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(data), size, from, PCRE2_NO_UTF_CHECK,
                               static_cast<pcre2_match_data*>(scratch.m_matchData), nullptr);
    // Negative covers both no match and a matching error.
    if (rc < 0)
        return -1;
    return std::ptrdiff_t(pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(scratch.m_matchData))[0]);
}

} // namespace qm
