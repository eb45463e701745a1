#include "backends/postprocess/json_objects.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace qm {

namespace {

// Open scans that share one position and string state. A closing brace closes the top scan of
// `open` or, when it is empty, one scan in every child (groups whose scans merged into this one).
struct ScanGroup {
    std::vector<qsizetype> open;
    std::vector<int> children;
};

class SpanFinder final {
public:
    explicit SpanFinder(qsizetype size)
        : m_ends(static_cast<std::size_t>(size), -1)
    {
    }

    std::vector<TextSpan> run(QStringView text)
    {
        // One group per string state: outside a string, inside one, right after an escape.
        int outside = -1;
        int inString = -1;
        int escaped = -1;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text[i].unicode();
            if (c == u'"') {
                const int nowInString = merge(outside, escaped);
                outside = inString;
                inString = nowInString;
                escaped = -1;
                continue;
            }
            if (c == u'\\') {
                const int nowEscaped = inString;
                inString = escaped;
                escaped = nowEscaped;
                continue;
            }
            if (c == u'{') {
                if (outside < 0)
                    outside = newGroup();
                m_groups[static_cast<std::size_t>(outside)].open.push_back(i);
            } else if (c == u'}' && outside >= 0) {
                outside = close(outside, i);
            }
            inString = merge(inString, escaped);
            escaped = -1;
        }
        std::vector<TextSpan> spans;
        for (qsizetype start = 0; start < text.size(); ++start) {
            const qsizetype end = m_ends[static_cast<std::size_t>(start)];
            if (end >= 0)
                spans.push_back({start, end - start + 1});
        }
        return spans;
    }

private:
    int newGroup()
    {
        m_groups.emplace_back();
        return static_cast<int>(m_groups.size() - 1);
    }

    int merge(int a, int b)
    {
        if (a < 0)
            return b;
        if (b < 0)
            return a;
        const int group = newGroup();
        m_groups[static_cast<std::size_t>(group)].children = {a, b};
        return group;
    }

    // What stands for a group after a close: itself, its only child, or nothing (-1).
    int settle(int group) const
    {
        const ScanGroup& g = m_groups[static_cast<std::size_t>(group)];
        if (!g.open.empty())
            return group;
        if (g.children.empty())
            return -1;
        return g.children.size() == 1 ? g.children.front() : group;
    }

    // A closing brace at `position` for every scan of the group; iterative, as groups nest deeply.
    int close(int root, qsizetype position)
    {
        struct Frame {
            int group;
            std::size_t next = 0;
            std::vector<int> kept;
        };
        std::vector<Frame> stack;
        stack.push_back({root, 0, {}});
        int settled = -1;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            ScanGroup& group = m_groups[static_cast<std::size_t>(frame.group)];
            bool finished = false;
            if (frame.next == 0 && !group.open.empty()) {
                m_ends[static_cast<std::size_t>(group.open.back())] = position;
                group.open.pop_back();
                finished = true;
            } else if (frame.next < group.children.size()) {
                const int child = group.children[frame.next++];
                stack.push_back({child, 0, {}});
                continue;
            } else {
                group.children = std::move(frame.kept);
                finished = true;
            }
            if (finished) {
                settled = settle(frame.group);
                stack.pop_back();
                if (!stack.empty() && settled >= 0)
                    stack.back().kept.push_back(settled);
            }
        }
        return settled;
    }

    std::vector<ScanGroup> m_groups;
    std::vector<qsizetype> m_ends; // by opening brace: its closing brace, or -1
};

// Reads one JSON text and notes whether it is an object whose last "name" member is a text.
class NameProbe final : public nlohmann::json_sax<nlohmann::ordered_json> {
public:
    bool isToolCall() const { return m_isObject && m_nameIsText; }

    bool null() override { return value(false); }
    bool boolean(bool) override { return value(false); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    bool string(string_t&) override { return value(true); }
    bool binary(binary_t&) override { return value(false); }
    bool start_object(std::size_t) override
    {
        if (m_depth == 0)
            m_isObject = true;
        value(false);
        ++m_depth;
        return true;
    }
    bool key(string_t& key) override
    {
        m_keyIsName = m_depth == 1 && key == "name";
        return true;
    }
    bool end_object() override
    {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        value(false);
        ++m_depth;
        return true;
    }
    bool end_array() override
    {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        m_isObject = false;
        return false;
    }

private:
    bool value(bool isText)
    {
        if (m_depth == 1 && m_keyIsName) {
            m_nameIsText = isText; // a repeated key: the last one counts
            m_keyIsName = false;
        }
        return true;
    }

    int m_depth = 0;
    bool m_isObject = false;
    bool m_keyIsName = false;
    bool m_nameIsText = false;
};

constexpr QStringView kNameKey = u"\"name\"";
constexpr QStringView kUnicodeEscape = u"\\u";

} // namespace

std::vector<TextSpan> balancedJSONObjectSpans(QStringView text)
{
    if (!text.contains(u'{'))
        return {};
    return SpanFinder(text.size()).run(text);
}

QStringList balancedJSONObjects(QStringView text)
{
    QStringList objects;
    for (const TextSpan& span : balancedJSONObjectSpans(text))
        objects << text.mid(span.start, span.length).toString();
    return objects;
}

// The text as UTF-8 (lone surrogates as U+FFFD) with the byte offset of every code unit.
struct ToolCallObjects::Utf8 {
    std::string bytes;
    std::vector<std::size_t> offsets; // by code unit, plus one for the end

    explicit Utf8(QStringView text)
    {
        bytes.reserve(static_cast<std::size_t>(text.size()));
        offsets.reserve(static_cast<std::size_t>(text.size()) + 1);
        for (qsizetype i = 0; i < text.size(); ++i) {
            offsets.push_back(bytes.size());
            char32_t code = text[i].unicode();
            if (QChar::isHighSurrogate(code) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                code = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
                offsets.push_back(bytes.size()); // the low half starts inside the same sequence
                ++i;
            } else if (QChar::isSurrogate(code)) {
                code = 0xFFFD;
            }
            append(code);
        }
        offsets.push_back(bytes.size());
    }

    void append(char32_t code)
    {
        if (code < 0x80) {
            bytes.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | (code >> 6)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            bytes.push_back(static_cast<char>(0xE0 | (code >> 12)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(0xF0 | (code >> 18)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    std::pair<const char*, const char*> range(TextSpan span) const
    {
        const char* base = bytes.data();
        return {base + offsets[static_cast<std::size_t>(span.start)],
                base + offsets[static_cast<std::size_t>(span.end())]};
    }
};

ToolCallObjects::ToolCallObjects(QStringView text)
    : m_text(text)
    , m_spans(balancedJSONObjectSpans(text))
    , m_verdicts(m_spans.size(), -1)
{
    if (m_spans.empty())
        return;
    // A member named "name" is spelt "name" or with \u escapes: a cheap test before any read.
    m_nameMarks.assign(static_cast<std::size_t>(text.size()) + 1, 0);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool mark = text.mid(i).startsWith(kNameKey) || text.mid(i).startsWith(kUnicodeEscape);
        m_nameMarks[static_cast<std::size_t>(i) + 1] = m_nameMarks[static_cast<std::size_t>(i)] + (mark ? 1 : 0);
    }
}

ToolCallObjects::~ToolCallObjects() = default;

bool ToolCallObjects::mayBeToolCall(TextSpan span) const
{
    // Marks that start inside the span (a mark needs at least two units).
    const qsizetype lastStart = span.end() - 2;
    if (lastStart < span.start)
        return false;
    return m_nameMarks[static_cast<std::size_t>(lastStart) + 1] > m_nameMarks[static_cast<std::size_t>(span.start)];
}

bool ToolCallObjects::isToolCall(std::size_t index)
{
    signed char& verdict = m_verdicts[index];
    if (verdict >= 0)
        return verdict == 1;
    verdict = 0;
    const TextSpan span = m_spans[index];
    if (mayBeToolCall(span)) {
        if (!m_utf8)
            m_utf8 = std::make_unique<Utf8>(m_text);
        const auto [first, last] = m_utf8->range(span);
        NameProbe probe;
        if (nlohmann::ordered_json::sax_parse(first, last, &probe) && probe.isToolCall())
            verdict = 1;
    }
    return verdict == 1;
}

std::optional<std::size_t> ToolCallObjects::firstToolCall()
{
    for (std::size_t i = 0; i < m_spans.size(); ++i) {
        if (isToolCall(i))
            return i;
    }
    return std::nullopt;
}

bool ToolCallObjects::containsToolCall(TextSpan range)
{
    if (m_minToolCallEnd.empty() && !m_spans.empty()) {
        m_minToolCallEnd.assign(m_spans.size() + 1, std::numeric_limits<qsizetype>::max());
        for (std::size_t i = m_spans.size(); i-- > 0;) {
            const qsizetype end = isToolCall(i) ? m_spans[i].end() : std::numeric_limits<qsizetype>::max();
            m_minToolCallEnd[i] = std::min(end, m_minToolCallEnd[i + 1]);
        }
    }
    const auto first = std::lower_bound(m_spans.begin(), m_spans.end(), range.start,
                                        [](const TextSpan& span, qsizetype start) { return span.start < start; });
    if (first == m_spans.end())
        return false;
    return m_minToolCallEnd[static_cast<std::size_t>(first - m_spans.begin())] <= range.end();
}

std::optional<ToolCallObjects::Call> ToolCallObjects::readCall(std::size_t index)
{
    if (!m_utf8)
        m_utf8 = std::make_unique<Utf8>(m_text);
    const auto [first, last] = m_utf8->range(m_spans[index]);
    const auto object = nlohmann::ordered_json::parse(first, last, nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    const auto name = object.find("name");
    if (name == object.end() || !name->is_string())
        return std::nullopt;
    Call call;
    call.name = QString::fromStdString(name->get<std::string>());
    call.arguments = QByteArrayLiteral("{}");
    const auto arguments = object.find("arguments");
    if (arguments != object.end() && arguments->is_object()) {
        try {
            call.arguments = QByteArray::fromStdString(arguments->dump());
        } catch (const nlohmann::json::exception&) {
            // "{}" stands
        }
    }
    return call;
}

std::optional<QString> firstToolCallJSON(QStringView text)
{
    ToolCallObjects objects(text);
    const auto index = objects.firstToolCall();
    if (!index)
        return std::nullopt;
    const TextSpan span = objects.spans()[*index];
    return text.mid(span.start, span.length).toString();
}

bool containsToolCallJSON(QStringView text)
{
    return ToolCallObjects(text).firstToolCall().has_value();
}

bool looksLikeToolCall(QStringView text)
{
    return containsToolCallJSON(text) || (text.contains(u"\"name\"") && text.contains(u"\"arguments\""));
}

} // namespace qm
