// Times stripToolCallMarkup and extractTextToolCalls on a 256 KiB and a 1 MiB reply made of the
// same mix (prose, code with braces inside strings, fenced and tagged calls, JSON data, unclosed
// braces) and prints the ratio of the two times: near 4 when the work is linear in the length.

#include "backends/postprocess/text_tool_calls.h"
#include "backends/postprocess/tool_call_markup.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

QString makeReply(qsizetype bytes)
{
    const QString block = QStringLiteral(
        "Here is what I found in the project, and the change I am making now.\n\n"
        "```c\nint main(void) {\n    printf(\"{\\n\");\n    if (x) { y(\"}\"); }\n    return 0;\n}\n```\n"
        "A set literal { like this stays open, and a quote \" flips string state.\n"
        "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"src/main.c\"}}</tool_call>\n"
        "```json\n{\"name\": \"edit_file\", \"arguments\": {\"path\": \"a.c\", \"old_string\": \"{\", \"new_string\": \"{ \"}}\n```\n"
        "Data: {\"items\": [{\"id\": 1}, {\"id\": 2, \"tags\": {\"a\": \"\\\"}\"}}]}\n\n\n\n");
    QString reply;
    reply.reserve(bytes + block.size());
    while (reply.size() < bytes) // the text is ASCII: one byte per character in UTF-8
        reply += block;
    reply.truncate(bytes);
    return reply;
}

// Median seconds of a few runs of both functions on one reply.
double timeOf(const QString& reply, int runs)
{
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const QString stripped = qm::stripToolCallMarkup(reply);
        const auto calls = qm::extractTextToolCalls(reply);
        const auto end = std::chrono::steady_clock::now();
        if (stripped.isEmpty() || calls.isEmpty())
            std::puts("unexpected empty result");
        seconds.push_back(std::chrono::duration<double>(end - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

} // namespace

int main()
{
    const QString small = makeReply(256 * 1024);
    const QString large = makeReply(1024 * 1024);
    timeOf(small, 1); // warm up
    const double smallTime = timeOf(small, 7);
    const double largeTime = timeOf(large, 7);
    std::printf("postprocess 256 KiB: %.2f ms (median of 7)\n", smallTime * 1000.0);
    std::printf("postprocess 1 MiB:   %.2f ms (median of 7)\n", largeTime * 1000.0);
    std::printf("ratio 1 MiB / 256 KiB: %.2f (linear: 4, quadratic: 16)\n", largeTime / smallTime);
    return 0;
}
