/*
 * Joins lexing, parsing and rendering: the constructor builds the statement tree once, and each
 * render call runs it with its own globals and context, turning an EvalError into a TemplateError
 * with line and column.
 */
#include "runtime/text/template/template.h"

#include "runtime/text/template/builtins.h"
#include "runtime/text/template/context.h"
#include "runtime/text/template/lexer.h"
#include "runtime/text/template/parser.h"
#include "runtime/text/text_errors.h"

namespace qm::runtime::jinja {

Template::Template(std::string_view source)
{
    Lexer lexer(source);
    std::vector<Token> tokens = lexer.tokenize();
    m_source = lexer.source();
    m_body = Parser(std::move(tokens), m_source).parseTemplate();
}

std::string Template::render(const std::vector<std::pair<std::string, Value>>& variables) const
{
    Scope globals;
    addGlobalFunctions(globals);
    // Written after the built-ins, so a variable of the same name replaces a built-in function.
    for (const auto& [name, value] : variables)
        globals.variables[name] = value;
    Context context(m_source, globals);
    try {
        renderBody(m_body, context);
    } catch (const EvalError& e) {
        const auto [line, column] = positionOf(m_source, context.position());
        throw TemplateError(e.what(), line, column);
    }
    return std::move(context.output());
}

} // namespace qm::runtime::jinja
