#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::runtime::jinja {

struct Token {
    enum class Type {
        Text,         // template data between tags
        OutputBegin,  // {{
        OutputEnd,    // }}
        BlockBegin,   // {%
        BlockEnd,     // %}
        Name,
        String,       // value holds the unescaped text
        Integer,
        Float,
        Operator,
        End,
    };
    Type type;
    std::string value;
    std::size_t offset;  // in the normalized source
};

// Splits a template into tokens, applying the whitespace rules the model hub renders chat
// templates with: trim_blocks, lstrip_blocks, "-" and "+" markers, newlines normalized to "\n"
// and one trailing newline dropped. Throws TemplateError (with the position) on lexical errors.
class Lexer final {
public:
    explicit Lexer(std::string_view source);

    // The source after newline normalization (token offsets refer to it).
    const std::string& source() const { return m_source; }
    std::vector<Token> tokenize();

private:
    void lexTag(std::size_t& pos, Token::Type endType, std::vector<Token>& tokens, bool& lineStarting);
    [[noreturn]] void fail(const std::string& message, std::size_t offset) const;

    std::string m_source;
};

// 1-based line and column of an offset.
std::pair<int, int> positionOf(std::string_view source, std::size_t offset);

} // namespace qm::runtime::jinja
