#pragma once

#include "runtime/text/template/ast.h"
#include "runtime/text/template/value.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::runtime::jinja {

// A parsed template. Immutable after construction; render() may run on several threads at once.
class Template final {
public:
    // Throws TemplateError when the source does not parse.
    explicit Template(std::string_view source);

    // Renders with the given variables on top of the built-in functions. Throws TemplateError
    // (with the position of the failing node) for every rendering error.
    std::string render(const std::vector<std::pair<std::string, Value>>& variables) const;

private:
    std::string m_source;  // newline-normalized
    Body m_body;
};

} // namespace qm::runtime::jinja
