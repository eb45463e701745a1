#include "backends/postprocess/tool_call_markup.h"
#include "backends/postprocess/json_objects.h"

#include <algorithm>
#include <vector>

// The matchers below are written by hand rather than as regular expressions so that every step
// stays linear (a lazy match retried from each unclosed opening is quadratic).

namespace qm {

namespace {

constexpr QStringView kFence = u"```";
constexpr QStringView kJson = u"json";

// Copies a text without the given ranges (sorted, disjoint).
QString without(QStringView text, const std::vector<TextSpan>& ranges)
{
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    for (const TextSpan& range : ranges) {
        out += text.mid(from, range.start - from);
        from = range.end();
    }
    out += text.mid(from);
    return out;
}

qsizetype skipSpace(QStringView text, qsizetype position)
{
    while (position < text.size() && text[position].isSpace())
        ++position;
    return position;
}

// After an opening fence at `fence`: past an optional "json" and white space.
qsizetype fenceBodyStart(QStringView text, qsizetype fence)
{
    qsizetype position = fence + kFence.size();
    if (text.mid(position).startsWith(kJson))
        position += kJson.size();
    return skipSpace(text, position);
}

QString cutAtStopMarker(QStringView text)
{
    for (const QStringView marker : {QStringView(u"<|im_end|>"), QStringView(u"<|endoftext|>"),
                                     QStringView(u"<|im_start|>")}) {
        const qsizetype at = text.indexOf(marker);
        if (at >= 0)
            return text.left(at).toString();
    }
    return text.toString();
}

QString removeTaggedCalls(QStringView text)
{
    constexpr QStringView open = u"<tool_call>";
    constexpr QStringView close = u"</tool_call>";
    std::vector<TextSpan> ranges;
    qsizetype from = 0;
    for (;;) {
        const qsizetype start = text.indexOf(open, from);
        if (start < 0)
            break;
        const qsizetype end = text.indexOf(close, start + open.size());
        if (end < 0)
            break; // no later opening can close either
        ranges.push_back({start, end + close.size() - start});
        from = end + close.size();
    }
    return without(text, ranges);
}

// Closed fences ("```", optional "json", white space, body, "```") whose body holds a tool call.
QString removeFencedCalls(QStringView text)
{
    std::vector<TextSpan> ranges;
    qsizetype from = 0;
    for (;;) {
        const qsizetype fence = text.indexOf(kFence, from);
        if (fence < 0)
            break;
        const qsizetype body = fenceBodyStart(text, fence);
        const qsizetype close = text.indexOf(kFence, body);
        if (close < 0)
            break; // no later fence can close either
        const QStringView inside = text.mid(body, close - body);
        if (containsToolCallJSON(inside) || (inside.contains(u"\"name\"") && inside.contains(u"\"arguments\"")))
            ranges.push_back({fence, close + kFence.size() - fence});
        from = close + kFence.size();
    }
    return without(text, ranges);
}

// The first fence followed by an object that runs to the end of the text, when it looks like a call.
QString removeTrailingFencedCall(QStringView text)
{
    for (qsizetype fence = text.indexOf(kFence); fence >= 0; fence = text.indexOf(kFence, fence + 1)) {
        const qsizetype body = fenceBodyStart(text, fence);
        if (body < text.size() && text[body] == u'{') {
            if (looksLikeToolCall(text.mid(body)))
                return text.left(fence).toString();
            break;
        }
    }
    return text.toString();
}

// Every balanced object that holds a tool call, with every other occurrence of the same text
// (an equal text is itself one of the balanced objects, so their union is removed).
QString removeBareCalls(QStringView text)
{
    ToolCallObjects objects(text);
    std::vector<TextSpan> ranges;
    for (const TextSpan& span : objects.spans()) {
        if (!ranges.empty() && span.end() <= ranges.back().end())
            continue; // inside a range already removed
        if (!objects.containsToolCall(span))
            continue;
        if (!ranges.empty() && span.start < ranges.back().end())
            ranges.back().length = span.end() - ranges.back().start;
        else
            ranges.push_back(span);
    }
    return without(text, ranges);
}

QString removeEmptyFences(QStringView text)
{
    std::vector<TextSpan> ranges;
    qsizetype fence = text.indexOf(kFence);
    while (fence >= 0) {
        const qsizetype body = fenceBodyStart(text, fence);
        if (text.mid(body).startsWith(kFence)) {
            ranges.push_back({fence, body + kFence.size() - fence});
            fence = text.indexOf(kFence, body + kFence.size());
        } else {
            fence = text.indexOf(kFence, fence + 1);
        }
    }
    return without(text, ranges);
}

QString foldLineBreaks(QStringView text)
{
    QString out;
    out.reserve(text.size());
    qsizetype run = 0;
    for (const QChar c : text) {
        if (c == u'\n') {
            if (++run <= 2)
                out += c;
            continue;
        }
        run = 0;
        out += c;
    }
    return out;
}

} // namespace

QString stripToolCallMarkup(QStringView text)
{
    QString result = cutAtStopMarker(text);
    result = removeTaggedCalls(result);
    result = removeFencedCalls(result);
    result = removeTrailingFencedCall(result);
    result = removeBareCalls(result);
    result = removeEmptyFences(result);
    result = foldLineBreaks(result);
    return result.trimmed();
}

QString textBeforeToolCall(QStringView text)
{
    qsizetype cut = text.size();
    for (const QStringView marker : kToolCallStartMarkers) {
        const qsizetype at = text.indexOf(marker);
        if (at >= 0)
            cut = std::min(cut, at);
    }
    return text.left(cut).toString().trimmed();
}

} // namespace qm
