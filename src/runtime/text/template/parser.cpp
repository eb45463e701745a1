/*
 * Turns the lexer's tokens into a tree of statements and expressions by recursive descent, with a
 * single cursor, m_pos, that moves forward only. parseBody collects text, output and block tags
 * and stops in front of a closing tag, which its caller then consumes. Expressions pass down a
 * chain of methods from the loosest operator to the tightest, ending in parsePrimary, with postfix
 * forms and filters wrapped around the result. All nesting draws on one depth counter, and the
 * first error ends the parse by throwing TemplateError with a line and column.
 */
#include "runtime/text/template/parser.h"

#include "runtime/text/template/builtins.h"
#include "runtime/text/text_errors.h"

#include <algorithm>
#include <charconv>

namespace qm::runtime::jinja {

namespace {

// Counts guarded calls, not brackets. Each parenthesis costs three levels (parseExpression,
// parseUnary, parsePrimary), so inside one top-level output tag 65 nested parentheses reach 1 + 3
// * 66 = 199 and pass, while 66 fail.
constexpr int kMaxDepth = 200;

} // namespace

// Holds one nesting level for as long as a parse method runs, so that deeply nested input fails
// with an error before the recursion can exhaust the stack. The level is given back on return, so
// siblings do not add up.
struct Parser::DepthGuard {
    explicit DepthGuard(Parser& parser)
        : m_parser(parser)
    {
        if (++m_parser.m_depth > kMaxDepth)
            m_parser.fail("template nested too deeply", m_parser.peek().offset);
    }
    ~DepthGuard() { --m_parser.m_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    Parser& m_parser;
};

Parser::Parser(std::vector<Token> tokens, std::string_view source)
    : m_tokens(std::move(tokens))
    , m_source(source)
{
}

// Looking past the end yields the last token again, so callers can look ahead without a bounds
// check. The token list must not be empty, or size() - 1 would wrap.
const Token& Parser::peek(std::size_t ahead) const
{
    const std::size_t index = std::min(m_pos + ahead, m_tokens.size() - 1);
    return m_tokens[index];
}

// The cursor stays on the last token once it gets there. The returned reference points into
// m_tokens, not to the cursor, so it remains usable while parsing moves on.
const Token& Parser::next()
{
    const Token& token = peek();
    if (m_pos < m_tokens.size() - 1)
        ++m_pos;
    return token;
}

bool Parser::atOperator(std::string_view op) const
{
    return peek().type == Token::Type::Operator && peek().value == op;
}

bool Parser::atName(std::string_view name) const
{
    return peek().type == Token::Type::Name && peek().value == name;
}

bool Parser::skipOperator(std::string_view op)
{
    if (!atOperator(op))
        return false;
    next();
    return true;
}

bool Parser::skipName(std::string_view name)
{
    if (!atName(name))
        return false;
    next();
    return true;
}

// Always throws, which is why methods that return a value may end with a call to it.
void Parser::fail(const std::string& message, std::size_t offset) const
{
    const auto [line, column] = positionOf(m_source, offset);
    throw TemplateError(message, line, column);
}

namespace {

// Names a token for error messages. Tags, text and strings get fixed wording; names, numbers and
// operators are quoted as they stand.
std::string describe(const Token& token)
{
    switch (token.type) {
    case Token::Type::End: return "end of template";
    case Token::Type::BlockEnd: return "'%}'";
    case Token::Type::OutputEnd: return "'}}'";
    case Token::Type::BlockBegin: return "'{%'";
    case Token::Type::OutputBegin: return "'{{'";
    case Token::Type::Text: return "text";
    case Token::Type::String: return "string";
    default: return "'" + token.value + "'";
    }
}

} // namespace

void Parser::expectOperator(std::string_view op)
{
    if (!skipOperator(op))
        fail("expected '" + std::string(op) + "', got " + describe(peek()), peek().offset);
}

void Parser::expectBlockEnd()
{
    if (peek().type != Token::Type::BlockEnd)
        fail("expected end of statement block, got " + describe(peek()), peek().offset);
    next();
}

std::string Parser::expectName()
{
    if (peek().type != Token::Type::Name)
        fail("expected a name, got " + describe(peek()), peek().offset);
    return next().value;
}

// Looks at two tokens, the tag opener and the name after it, without consuming either. An empty
// list matches no tag.
bool Parser::atBlockTag(std::initializer_list<std::string_view> names) const
{
    if (peek().type != Token::Type::BlockBegin || peek(1).type != Token::Type::Name)
        return false;
    for (const auto name : names)
        if (peek(1).value == name)
            return true;
    return false;
}

Body Parser::parseTemplate()
{
    // With no end tags the body runs to the end of the template. A stray "{% endif %}" is
    // therefore handed to parseBlock, which reports it as an unknown tag.
    Body body = parseBody({});
    if (peek().type != Token::Type::End)
        fail("unexpected '" + peek(1).value + "'", peek().offset);
    return body;
}

// Parses a body together with its closing tag. parseBody returns only in front of endTag or
// throws, so the next two tokens can be dropped unchecked.
Body Parser::parseUntilEnd(std::string_view endTag)
{
    Body body = parseBody({endTag});
    next();  // {%
    next();  // the end tag
    expectBlockEnd();
    return body;
}

// On reaching one of endTags the cursor is left on its "{%", so the caller can see which tag ended
// the body. Callers must consume that tag themselves.
Body Parser::parseBody(std::initializer_list<std::string_view> endTags)
{
    const DepthGuard guard(*this);
    Body body;
    while (true) {
        const Token& token = peek();
        switch (token.type) {
        case Token::Type::End:
            // Running out of input inside a block is an error that lists what could have closed
            // it, for example 'elif' or 'else' or 'endif'.
            if (endTags.size() > 0) {
                std::string expected;
                for (const auto tag : endTags)
                    expected += (expected.empty() ? "'" : " or '") + std::string(tag) + "'";
                fail("unexpected end of template, expected " + expected, token.offset);
            }
            return body;
        case Token::Type::Text:
            body.push_back(std::make_unique<TextStmt>(token.offset, token.value));
            next();
            break;
        case Token::Type::OutputBegin: {
            next();
            auto stmt = std::make_unique<OutputStmt>(token.offset);
            stmt->expr = parseExpression();
            if (peek().type != Token::Type::OutputEnd)
                fail("expected '}}', got " + describe(peek()), peek().offset);
            next();
            body.push_back(std::move(stmt));
            break;
        }
        case Token::Type::BlockBegin:
            // Closing tags must be tested before parseBlock, which knows only opening tags and
            // would reject them.
            if (atBlockTag(endTags))
                return body;
            body.push_back(parseBlock());
            break;
        default:
            fail("unexpected " + describe(token), token.offset);
        }
    }
}

StmtPtr Parser::parseBlock()
{
    // The statement takes the offset of its "{%", while an unknown tag is reported at its name.
    const std::size_t at = next().offset;  // {%
    if (peek().type != Token::Type::Name)
        fail("expected a statement name, got " + describe(peek()), peek().offset);
    const Token& tag = next();
    if (tag.value == "if")
        return parseIf(at);
    if (tag.value == "for")
        return parseFor(at);
    if (tag.value == "set")
        return parseSet(at);
    if (tag.value == "macro")
        return parseMacro(at);
    if (tag.value == "break" || tag.value == "continue") {
        expectBlockEnd();
        return std::make_unique<LoopControlStmt>(at, tag.value == "break" ? Flow::Break : Flow::Continue);
    }
    if (tag.value == "generation") {
        // The model hub's marker around assistant output: rendered as its body.
        expectBlockEnd();
        // A branch whose condition is the literal true renders its body without needing a node
        // type of its own.
        auto stmt = std::make_unique<IfStmt>(at);
        stmt->branches.emplace_back(std::make_unique<LiteralExpr>(at, Value(true)), parseUntilEnd("endgeneration"));
        return stmt;
    }
    fail("unknown tag '" + tag.value + "'", tag.offset);
}

// Each pass of the loop stores one condition with its body, then reads the tag that ended it. An
// "elif" supplies the condition for the next pass; "else" and "endif" finish the statement. With
// one "elif" and an "else" the result is two branches plus otherwise.
StmtPtr Parser::parseIf(std::size_t at)
{
    auto stmt = std::make_unique<IfStmt>(at);
    ExprPtr condition = parseExpression();
    expectBlockEnd();
    while (true) {
        Body body = parseBody({"elif", "else", "endif"});
        stmt->branches.emplace_back(std::move(condition), std::move(body));
        next();  // {%
        const std::string tag = next().value;
        if (tag == "elif") {
            condition = parseExpression();
            expectBlockEnd();
            continue;
        }
        expectBlockEnd();
        // From here only "endif" closes the body, so an "elif" or second "else" after this one
        // fails as an unknown tag.
        if (tag == "else")
            stmt->otherwise = parseUntilEnd("endif");
        return stmt;
    }
}

StmtPtr Parser::parseFor(std::size_t at)
{
    auto stmt = std::make_unique<ForStmt>(at);
    do {
        // Several names, as in "for key, value in items", become several targets. At least one is
        // required.
        stmt->targets.push_back(expectName());
    } while (skipOperator(","));
    if (!skipName("in"))
        fail("expected 'in', got " + describe(peek()), peek().offset);
    // The conditional form is switched off so that the "if" in "for x in items if x.ok" is left
    // for the filter below and not read as part of the iterable.
    stmt->iterable = parseExpression(false);
    if (skipName("if"))
        stmt->filter = parseExpression(false);
    expectBlockEnd();
    stmt->body = parseBody({"else", "endfor"});
    // parseBody stopped before "else" or "endfor", so this skips the "{%" and the next token tells
    // the two apart.
    next();
    const bool hasElse = next().value == "else";
    expectBlockEnd();
    if (hasElse)
        stmt->otherwise = parseUntilEnd("endfor");
    return stmt;
}

// Accepts three forms: one or more names with a value, a single "name.attribute" with a value, and
// a single name whose value is the body up to "endset".
StmtPtr Parser::parseSet(std::size_t at)
{
    auto stmt = std::make_unique<SetStmt>(at);
    stmt->targets.push_back(expectName());
    if (skipOperator(".")) {
        // The object's name stays in targets[0]. An empty attribute marks a plain assignment.
        stmt->attribute = expectName();
    } else {
        while (skipOperator(","))
            stmt->targets.push_back(expectName());
    }
    if (skipOperator("=")) {
        stmt->value = parseExpression();
        expectBlockEnd();
        return stmt;
    }
    // Without "=" only one plain name can take the block form, since a body yields one value and
    // has nothing to unpack.
    if (stmt->targets.size() != 1 || !stmt->attribute.empty())
        fail("expected '='", peek().offset);
    expectBlockEnd();
    stmt->body = parseUntilEnd("endset");
    return stmt;
}

StmtPtr Parser::parseMacro(std::size_t at)
{
    auto stmt = std::make_unique<MacroStmt>(at);
    stmt->name = expectName();
    expectOperator("(");
    while (!atOperator(")")) {
        std::string name = expectName();
        // Stays null for a parameter without a default.
        ExprPtr value;
        if (skipOperator("="))
            value = parseExpression();
        stmt->parameters.emplace_back(std::move(name), std::move(value));
        if (!skipOperator(","))
            break;
    }
    expectOperator(")");
    expectBlockEnd();
    // parseUntilEnd does not fit here because a name may stand between "endmacro" and the end of
    // the tag. That name is skipped without being compared with the macro's own.
    stmt->body = parseBody({"endmacro"});
    next();
    next();
    if (peek().type == Token::Type::Name)
        next();  // {% endmacro name %}
    expectBlockEnd();
    return stmt;
}

ExprPtr Parser::makeBinary(std::string op, ExprPtr left, ExprPtr right, std::size_t at)
{
    auto node = std::make_unique<BinaryExpr>(at);
    node->op = std::move(op);
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
}

// Parses a whole expression. With withConditional false a following "if" is left in place for the
// caller.
ExprPtr Parser::parseExpression(bool withConditional)
{
    const DepthGuard guard(*this);
    ExprPtr node = parseOr();
    // The value comes before its condition, so the node parsed so far becomes the "then" part.
    while (withConditional && atName("if")) {
        const std::size_t at = next().offset;
        auto conditional = std::make_unique<ConditionalExpr>(at);
        conditional->then = std::move(node);
        conditional->condition = parseOr();
        // The alternative is a full expression, so "a if b else c if d else e" groups as a if b
        // else (c if d else e). Without "else" it stays null.
        if (skipName("else"))
            conditional->otherwise = parseExpression();
        node = std::move(conditional);
    }
    return node;
}

// Parses one level of left-grouping operators: an operand from the next tighter level, then
// further operands while an operator from ops follows. 10 - 4 - 3 becomes (10 - 4) - 3 = 3.
ExprPtr Parser::parseBinaryLevel(ExprPtr (Parser::*operand)(), std::initializer_list<std::string_view> ops)
{
    ExprPtr node = (this->*operand)();
    while (true) {
        const Token& token = peek();
        // Word operators such as "and" arrive as names. Checking the token type keeps a string
        // literal that reads "+" from being taken for an operator.
        const bool matches = (token.type == Token::Type::Operator || token.type == Token::Type::Name)
            && std::find(ops.begin(), ops.end(), token.value) != ops.end();
        if (!matches)
            return node;
        const Token& op = next();
        node = makeBinary(op.value, std::move(node), (this->*operand)(), op.offset);
    }
}

ExprPtr Parser::parseOr()
{
    return parseBinaryLevel(&Parser::parseAnd, {"or"});
}

ExprPtr Parser::parseAnd()
{
    return parseBinaryLevel(&Parser::parseNot, {"and"});
}

// Looser than comparison, so "not a == b" negates the whole comparison.
ExprPtr Parser::parseNot()
{
    if (atName("not")) {
        // This method calls itself directly, so a long run of "not" needs its own guard.
        const DepthGuard guard(*this);
        auto node = std::make_unique<UnaryExpr>(next().offset);
        node->op = "not";
        node->operand = parseNot();
        return node;
    }
    return parseCompare();
}

ExprPtr Parser::parseCompare()
{
    ExprPtr node = parseAdditive();
    while (true) {
        const std::size_t at = peek().offset;
        std::string op;
        if (peek().type == Token::Type::Operator
            && (peek().value == "==" || peek().value == "!=" || peek().value == "<" || peek().value == ">"
                || peek().value == "<=" || peek().value == ">=")) {
            op = next().value;
        } else if (atName("in")) {
            next();
            op = "in";
        } else if (atName("not") && peek(1).type == Token::Type::Name && peek(1).value == "in") {
            // Two tokens make up one operator. The condition above checks both before either is
            // consumed.
            next();
            next();
            op = "not in";
        } else {
            return node;
        }
        node = makeBinary(op, std::move(node), parseAdditive(), at);
    }
}

ExprPtr Parser::parseAdditive()
{
    return parseBinaryLevel(&Parser::parseConcat, {"+", "-"});
}

// Binds tighter than "+" but looser than "*": 'n' ~ 2 * 3 joins 'n' with 6.
ExprPtr Parser::parseConcat()
{
    return parseBinaryLevel(&Parser::parseMultiplicative, {"~"});
}

ExprPtr Parser::parseMultiplicative()
{
    return parseBinaryLevel(&Parser::parsePower, {"*", "/", "//", "%"});
}

// Grouped to the left like the other levels, so 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64.
ExprPtr Parser::parsePower()
{
    return parseBinaryLevel(&Parser::parseFilteredUnary, {"**"});
}

// Gives parseUnary the parameterless shape that parseBinaryLevel needs for its operand pointer.
ExprPtr Parser::parseFilteredUnary()
{
    return parseUnary(true);
}

// Parses an operand with its signs, postfix forms and, if withFilter is set, its filters and
// tests. Signs bind tighter than "**", so -2 ** 2 is (-2) ** 2 = 4.
ExprPtr Parser::parseUnary(bool withFilter)
{
    const DepthGuard guard(*this);
    ExprPtr node;
    if (atOperator("-") || atOperator("+")) {
        auto unary = std::make_unique<UnaryExpr>(peek().offset);
        unary->op = next().value;
        // Filters are held back from the inner operand so that they apply to the signed value: -1
        // | abs filters -1, not 1.
        unary->operand = parseUnary(false);
        node = std::move(unary);
    } else {
        node = parsePrimary();
    }
    node = parsePostfix(std::move(node));
    if (withFilter)
        node = parseFilters(std::move(node));
    return node;
}

// Parses a literal, a name or a bracketed form. Any name other than the true, false and none
// spellings becomes a variable reference, looked up when the tree is evaluated.
ExprPtr Parser::parsePrimary()
{
    const DepthGuard guard(*this);
    const Token& token = peek();
    const std::size_t at = token.offset;
    switch (token.type) {
    case Token::Type::Name: {
        const std::string name = next().value;
        if (name == "true" || name == "True")
            return std::make_unique<LiteralExpr>(at, Value(true));
        if (name == "false" || name == "False")
            return std::make_unique<LiteralExpr>(at, Value(false));
        if (name == "none" || name == "None")
            return std::make_unique<LiteralExpr>(at, Value::none());
        return std::make_unique<NameExpr>(at, name);
    }
    case Token::Type::String: {
        std::string text;
        // Adjacent string literals merge into one, so 'a' 'b' is the same as 'ab'.
        while (peek().type == Token::Type::String)
            text += next().value;
        return std::make_unique<LiteralExpr>(at, Value(std::move(text)));
    }
    case Token::Type::Integer: {
        const std::string digits = next().value;
        std::int64_t value = 0;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Digits beyond the signed 64-bit range are read again as a double. 9223372036854775808 is
        // the first such value. The sign is a separate token and plays no part here.
        if (result.ec != std::errc()) {
            double approximate = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), approximate);
            return std::make_unique<LiteralExpr>(at, Value(approximate));
        }
        return std::make_unique<LiteralExpr>(at, Value(value));
    }
    case Token::Type::Float: {
        const std::string digits = next().value;
        double value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return std::make_unique<LiteralExpr>(at, Value(value));
    }
    case Token::Type::Operator:
        if (token.value == "(") {
            next();
            if (skipOperator(")"))
                return std::make_unique<ListExpr>(at);
            ExprPtr first = parseExpression();
            // The comma, not the parentheses, makes a sequence: (a) is just a, while (a,) is a
            // one-item list. Tuples share the list node.
            if (!atOperator(",")) {
                expectOperator(")");
                return first;
            }
            auto tuple = std::make_unique<ListExpr>(at);
            tuple->items.push_back(std::move(first));
            while (skipOperator(",")) {
                if (atOperator(")"))
                    break;
                tuple->items.push_back(parseExpression());
            }
            expectOperator(")");
            return tuple;
        }
        if (token.value == "[") {
            next();
            auto list = std::make_unique<ListExpr>(at);
            // A missing "]" cannot loop forever, because parseExpression fails on the end token. A
            // trailing comma is accepted, since the loop tests for the bracket again.
            while (!atOperator("]")) {
                list->items.push_back(parseExpression());
                if (!skipOperator(","))
                    break;
            }
            expectOperator("]");
            return list;
        }
        if (token.value == "{") {
            next();
            auto dict = std::make_unique<DictExpr>(at);
            while (!atOperator("}")) {
                ExprPtr key = parseExpression();
                expectOperator(":");
                // Entries stay in source order as key and value pairs, with keys being full
                // expressions. Repeated keys are not checked here.
                dict->items.emplace_back(std::move(key), parseExpression());
                if (!skipOperator(","))
                    break;
            }
            expectOperator("}");
            return dict;
        }
        break;
    default:
        break;
    }
    fail("unexpected " + describe(token), at);
}

// Wraps the node once per suffix, so the last one ends up outermost. In a.b[0](x) the call holds
// the index, which holds the attribute access on a.
ExprPtr Parser::parsePostfix(ExprPtr node)
{
    while (true) {
        const std::size_t at = peek().offset;
        if (skipOperator(".")) {
            // "items.0" is treated as items[0], through an index node with a literal.
            if (peek().type == Token::Type::Integer) {
                auto index = std::make_unique<IndexExpr>(at);
                index->object = std::move(node);
                const std::string digits = next().value;
                std::int64_t value = 0;
                if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc())
                    fail("index out of range", at);
                index->index = std::make_unique<LiteralExpr>(at, Value(value));
                node = std::move(index);
                continue;
            }
            auto attribute = std::make_unique<AttributeExpr>(at);
            attribute->object = std::move(node);
            attribute->name = expectName();
            node = std::move(attribute);
        } else if (skipOperator("[")) {
            node = parseSubscript(std::move(node), at);
        } else if (atOperator("(")) {
            auto call = std::make_unique<CallExpr>(at);
            call->callee = std::move(node);
            call->args = parseCallArguments();
            node = std::move(call);
        } else {
            return node;
        }
    }
}

// Starts after the "[" has been consumed. Each ":" moves on to the next of start, stop and step,
// and parts left out stay null: [::2] fills only the step, and [:] fills none.
ExprPtr Parser::parseSubscript(ExprPtr object, std::size_t at)
{
    ExprPtr parts[3];
    int part = 0;
    bool isSlice = false;
    while (!atOperator("]")) {
        if (skipOperator(":")) {
            isSlice = true;
            // Failing on the third ":" also keeps part within the three slots.
            if (++part > 2)
                fail("too many ':' in slice", at);
            continue;
        }
        // The slot is already filled, so two expressions stand side by side without a ":" between
        // them.
        if (parts[part])
            fail("expected ']' or ':', got " + describe(peek()), peek().offset);
        parts[part] = parseExpression();
    }
    expectOperator("]");
    // Only the flag separates [1] from [1:], as both fill just the first slot.
    if (!isSlice) {
        if (!parts[0])
            fail("empty subscript", at);
        auto index = std::make_unique<IndexExpr>(at);
        index->object = std::move(object);
        index->index = std::move(parts[0]);
        return index;
    }
    auto slice = std::make_unique<SliceExpr>(at);
    slice->object = std::move(object);
    slice->start = std::move(parts[0]);
    slice->stop = std::move(parts[1]);
    slice->step = std::move(parts[2]);
    return slice;
}

// Expects the cursor on "(" and consumes everything through ")". Named arguments keep their order
// and are not checked for duplicates.
Arguments Parser::parseCallArguments()
{
    const DepthGuard guard(*this);
    expectOperator("(");
    Arguments args;
    while (!atOperator(")")) {
        // Both tokens are needed to recognise a keyword argument. A name alone, or one followed by
        // "==", begins a positional expression.
        if (peek().type == Token::Type::Name && peek(1).type == Token::Type::Operator && peek(1).value == "=") {
            std::string name = next().value;
            next();
            args.named.emplace_back(std::move(name), parseExpression());
        } else {
            if (!args.named.empty())
                fail("positional argument after keyword argument", peek().offset);
            args.positional.push_back(parseExpression());
        }
        if (!skipOperator(","))
            break;
    }
    expectOperator(")");
    return args;
}

// Applies filters and tests from left to right, each wrapping the node before it, so x | trim |
// upper passes the trimmed text to upper. They bind tighter than arithmetic: in a + b | f only b
// is filtered.
ExprPtr Parser::parseFilters(ExprPtr node)
{
    while (true) {
        const std::size_t at = peek().offset;
        if (skipOperator("|")) {
            auto filter = std::make_unique<FilterExpr>(at);
            filter->operand = std::move(node);
            filter->name = expectName();
            // Checked while parsing, so an unknown filter fails even in a branch that would never
            // be rendered. Tests are checked the same way below.
            if (!hasFilter(filter->name))
                fail("no filter named '" + filter->name + "'", at);
            if (atOperator("("))
                filter->args = parseCallArguments();
            node = std::move(filter);
        } else if (skipName("is")) {
            auto test = std::make_unique<TestExpr>(at);
            test->operand = std::move(node);
            test->negated = skipName("not");
            test->name = expectName();
            if (!hasTest(test->name))
                fail("no test named '" + test->name + "'", at);
            if (atOperator("(")) {
                test->args = parseCallArguments();
            } else {
                // A test may take one argument without parentheses, as in "x is divisibleby 3".
                // The words "else", "or" and "and" are excluded because they continue the
                // surrounding expression, as in "x is defined and y".
                const Token& arg = peek();
                const bool startsArgument = arg.type == Token::Type::String || arg.type == Token::Type::Integer
                    || arg.type == Token::Type::Float
                    || (arg.type == Token::Type::Operator && (arg.value == "[" || arg.value == "{"))
                    || (arg.type == Token::Type::Name && arg.value != "else" && arg.value != "or"
                        && arg.value != "and");
                // Only a primary with its postfix forms is read, so "x is divisibleby 2 + 1" adds
                // 1 to the result of the test.
                if (startsArgument)
                    test->args.positional.push_back(parsePostfix(parsePrimary()));
            }
            node = std::move(test);
        } else if (atOperator("(")) {
            // parsePostfix has already taken any call on the bare operand, so this one calls the
            // result of a filter or test, as the second pair of parentheses does in x | f(1)(2).
            auto call = std::make_unique<CallExpr>(at);
            call->callee = std::move(node);
            call->args = parseCallArguments();
            node = std::move(call);
        } else {
            return node;
        }
    }
}

} // namespace qm::runtime::jinja
