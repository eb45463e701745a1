/*
 * Size checks that throw EvalError once a text or list passes its bound, plus the conversion of a
 * value into render steps.
 */
#include "runtime/text/template/limits.h"

#include "runtime/text/template/context.h"

namespace qm::runtime::jinja {

void checkTextSize(std::size_t bytes)
{
    if (bytes > kMaxTextBytes)
        throw EvalError("text is too large (more than " + std::to_string(kMaxTextBytes >> 20) + " MB)");
}

void checkListSize(std::size_t items)
{
    if (items > kMaxListItems)
        throw EvalError("list is too large (more than " + std::to_string(kMaxListItems) + " items)");
}

void appendText(std::string& out, std::string_view piece)
{
    // The piece is compared first so that the subtraction cannot wrap below zero. The call that
    // follows then always throws.
    if (piece.size() > kMaxTextBytes || out.size() > kMaxTextBytes - piece.size())
        checkTextSize(kMaxTextBytes + 1);
    out += piece;
}

std::uint64_t stepsOf(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::String:
        // A text of 600 bytes costs 1 + 600 / 256 = 3 steps.
        return 1 + value.string().size() / kTextBytesPerStep;
    case Value::Kind::Array:
        return 1 + value.array().size();
    case Value::Kind::Object:
        return 1 + value.object().entries.size();
    default:
        return 1;
    }
}

} // namespace qm::runtime::jinja
