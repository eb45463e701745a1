#pragma once

#include "runtime/text/template/value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bounds on what one render may build or do, so that a hostile template fails with an error
// instead of exhausting memory or running without end. Real templates stay far below them.
namespace qm::runtime::jinja {

// Any one text value (the output has the same bound).
inline constexpr std::size_t kMaxTextBytes = 256u << 20;
// Any one list, including the characters of a text walked one by one.
inline constexpr std::size_t kMaxListItems = 4u << 20;
// Statements, loop passes, macro calls and the work of operators and filters, per render.
inline constexpr std::uint64_t kMaxRenderSteps = 10'000'000;
// Bytes of text built that count as one step.
inline constexpr std::size_t kTextBytesPerStep = 256;

// Appends `piece` to `out`; fails when the text would grow past kMaxTextBytes.
void appendText(std::string& out, std::string_view piece);
// Fails when a text of `bytes` or a list of `items` would be too large.
void checkTextSize(std::size_t bytes);
void checkListSize(std::size_t items);

// The steps a value stands for: one, plus its items or its text in kTextBytesPerStep pieces.
std::uint64_t stepsOf(const Value& value);

} // namespace qm::runtime::jinja
