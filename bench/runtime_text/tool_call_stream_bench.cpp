// A long tool call streamed in token-sized pieces against the same call parsed whole, in the
// same run: the streamed parse should cost a small multiple of the whole one, not grow with the
// square of the call's length.
#include "runtime/text/toolcalls/tool_call_parser.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace qm::runtime;

namespace {

double seconds(auto&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t streamed(ToolCallFormat format, const std::string& output, std::size_t piece)
{
    ToolCallParser parser(format);
    std::size_t events = 0;
    for (std::size_t i = 0; i < output.size(); i += piece)
        events += parser.feed(std::string_view(output).substr(i, piece)).size();
    return events + parser.finish().size();
}

} // namespace

int main()
{
    // A 512 KB write_file call full of short strings, in 4-byte pieces, closed at the very end.
    std::string json = "<tool_call>{\"name\": \"write_file\", \"arguments\": {\"content\": \"";
    std::string gemma = "<|tool_call>call:write_file{content:[";
    while (json.size() < 512 * 1024) {
        json += "line \\\"quoted\\\" text\\n";
        gemma += "<|\"|>line text<|\"|>,";
    }
    json += "\"}}</tool_call>";
    gemma += "<|\"|>end<|\"|>]}<tool_call|>";
    for (const auto& [name, format, output] :
         {std::tuple{"json", ToolCallFormat::Json, json}, std::tuple{"gemma", ToolCallFormat::Gemma, gemma}}) {
        std::size_t whole = 0, pieces = 0;
        const double wholeTime = seconds([&] { whole = streamed(format, output, output.size()); });
        const double pieceTime = seconds([&] { pieces = streamed(format, output, 4); });
        std::printf("%s call of %zu KB: whole %.4f s, 4-byte pieces %.4f s, ratio %.1f (events %zu / %zu)\n", name,
                    output.size() / 1024, wholeTime, pieceTime, pieceTime / wholeTime, whole, pieces);
    }
}
