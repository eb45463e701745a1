#pragma once

#include "runtime/text/template/ast.h"
#include "runtime/text/template/lexer.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm::runtime::jinja {

// Builds the statement tree of a template from its tokens. Unknown filters and tests are
// reported here, as Jinja does when it compiles a template. Throws TemplateError.
class Parser final {
public:
    Parser(std::vector<Token> tokens, std::string_view source);

    Body parseTemplate();

private:
    const Token& peek(std::size_t ahead = 0) const;
    const Token& next();
    bool atOperator(std::string_view op) const;
    bool atName(std::string_view name) const;
    bool skipOperator(std::string_view op);
    bool skipName(std::string_view name);
    void expectOperator(std::string_view op);
    void expectBlockEnd();
    std::string expectName();
    bool atBlockTag(std::initializer_list<std::string_view> names) const;
    [[noreturn]] void fail(const std::string& message, std::size_t offset) const;

    Body parseBody(std::initializer_list<std::string_view> endTags);
    // A body up to {% endTag %}, which is consumed.
    Body parseUntilEnd(std::string_view endTag);
    StmtPtr parseBlock();
    StmtPtr parseIf(std::size_t at);
    StmtPtr parseFor(std::size_t at);
    StmtPtr parseSet(std::size_t at);
    StmtPtr parseMacro(std::size_t at);

    ExprPtr parseExpression(bool withConditional = true);
    ExprPtr parseOr();
    ExprPtr parseAnd();
    ExprPtr parseNot();
    ExprPtr parseCompare();
    ExprPtr parseAdditive();
    ExprPtr parseConcat();
    ExprPtr parseMultiplicative();
    ExprPtr parsePower();
    ExprPtr parseFilteredUnary();
    ExprPtr parseUnary(bool withFilter);
    // One left-associative level: operands from `operand`, joined by any of `ops`.
    ExprPtr parseBinaryLevel(ExprPtr (Parser::*operand)(), std::initializer_list<std::string_view> ops);
    ExprPtr parsePrimary();
    ExprPtr parsePostfix(ExprPtr node);
    ExprPtr parseFilters(ExprPtr node);
    ExprPtr parseSubscript(ExprPtr object, std::size_t at);
    Arguments parseCallArguments();
    ExprPtr makeBinary(std::string op, ExprPtr left, ExprPtr right, std::size_t at);

    // Guards the recursion depth against deeply nested input.
    struct DepthGuard;

    std::vector<Token> m_tokens;
    std::string_view m_source;
    std::size_t m_pos = 0;
    int m_depth = 0;
};

} // namespace qm::runtime::jinja
