#pragma once

#include <cstddef>
#include <string_view>

namespace qm::runtime {

enum class ToolCallFormat; // tool_call_parser.h

// Follows the text of an open call block as it streams in and tells once it can never be a call
// of its format, so that the parser need not hold it back to the end of the reply: its start does
// not fit ("<tool_call> tags" in prose), or its JSON or Gemma object has ended and something
// other than white space or the closing tag follows. Only what no parse accepts is ruled out.
// Reads each byte of the block once.
class BlockShape final {
public:
    explicit BlockShape(ToolCallFormat format);

    // inner: the block's text after its opening tag so far, the text of the last call with more
    // appended; close: the format's closing tag.
    bool ruledOut(std::string_view inner, std::string_view close);

private:
    enum class Phase { lead, name, object, after, settled };
    enum class Step { reads, rulesOut, waits };

    // Reads inner[m_pos] (a Gemma string delimiter whole); waits when the text ends inside one.
    Step step(std::string_view inner);
    Step stepObject(std::string_view inner);

    ToolCallFormat m_format;
    Phase m_phase = Phase::lead;
    std::size_t m_pos = 0;
    std::size_t m_matched = 0; // of the word a block starts with ("<function=", "call:")
    int m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;
};

} // namespace qm::runtime
