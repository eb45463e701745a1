#include "runtime/text/toolcalls/block_shape.h"

#include "runtime/text/toolcalls/gemma_call.h"
#include "runtime/text/toolcalls/tool_call_parser.h"

#include <cctype>

namespace qm::runtime {

namespace {

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The word a block of the format starts with after white space; empty for JSON, whose block
// starts with its object.
std::string_view leadingWord(ToolCallFormat format)
{
    switch (format) {
    case ToolCallFormat::Json: return {};
    case ToolCallFormat::Xml: return "<function=";
    case ToolCallFormat::Gemma: return "call:";
    }
    return {};
}

} // namespace

BlockShape::BlockShape(ToolCallFormat format)
    : m_format(format)
{
}

bool BlockShape::ruledOut(std::string_view inner, std::string_view close)
{
    while (m_pos < inner.size() && m_phase != Phase::settled && m_phase != Phase::after) {
        const Step read = step(inner);
        if (read == Step::rulesOut)
            return true;
        if (read == Step::waits)
            return false;
        ++m_pos;
    }
    if (m_phase != Phase::after)
        return false;
    // After the object only white space and the start of the closing tag may follow (a whole
    // closing tag there is found before this is asked).
    while (m_pos < inner.size() && isSpace(inner[m_pos]))
        ++m_pos;
    return !close.starts_with(inner.substr(m_pos));
}

BlockShape::Step BlockShape::step(std::string_view inner)
{
    const char c = inner[m_pos];
    switch (m_phase) {
    case Phase::lead: {
        const std::string_view word = leadingWord(m_format);
        if (m_matched == 0 && isSpace(c))
            return Step::reads;
        if (word.empty()) {
            // JSON: the object itself.
            if (c != '{')
                return Step::rulesOut;
            m_phase = Phase::object;
            return stepObject(inner);
        }
        if (c != word[m_matched])
            return Step::rulesOut;
        if (++m_matched == word.size())
            m_phase = m_format == ToolCallFormat::Gemma ? Phase::name : Phase::settled;
        return Step::reads;
    }
    case Phase::name:
        // Gemma's function name runs up to its argument object; the parse judges the name.
        if (c == '{') {
            m_phase = Phase::object;
            return stepObject(inner);
        }
        return Step::reads;
    case Phase::object: return stepObject(inner);
    case Phase::after:
    case Phase::settled: return Step::reads;
    }
    return Step::reads;
}

BlockShape::Step BlockShape::stepObject(std::string_view inner)
{
    const char c = inner[m_pos];
    if (m_format == ToolCallFormat::Gemma) {
        // Strings run between <|"|> delimiters, taken as written.
        const std::string_view rest = inner.substr(m_pos);
        if (rest.starts_with(kGemmaQuote)) {
            m_inString = !m_inString;
            m_pos += kGemmaQuote.size() - 1;
            return Step::reads;
        }
        if (rest.size() < kGemmaQuote.size() && kGemmaQuote.starts_with(rest))
            return Step::waits;
        if (m_inString)
            return Step::reads;
    } else if (m_inString) {
        if (m_escaped)
            m_escaped = false;
        else if (c == '\\')
            m_escaped = true;
        else if (c == '"')
            m_inString = false;
        return Step::reads;
    } else if (c == '"') {
        m_inString = true;
        return Step::reads;
    }
    if (c == '{' || c == '[')
        ++m_depth;
    else if ((c == '}' || c == ']') && --m_depth == 0)
        m_phase = Phase::after;
    return Step::reads;
}

} // namespace qm::runtime
