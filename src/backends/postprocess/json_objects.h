#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <optional>
#include <vector>

namespace qm {

// A range of a text, in UTF-16 code units.
struct TextSpan {
    qsizetype start = 0;
    qsizetype length = 0;

    qsizetype end() const { return start + length; } // one past the last unit
    bool operator==(const TextSpan&) const = default;
};

// Every balanced brace-delimited object of a text, in the order of its opening brace. Each "{"
// starts its own scan (outside a string, depth 0) that follows quotation marks and reverse-solidus
// escapes; nested and overlapping objects are all found. Nothing is parsed. Linear time: scans
// that reach the same position in the same string state share their work.
std::vector<TextSpan> balancedJSONObjectSpans(QStringView text);
// The same objects as texts.
QStringList balancedJSONObjects(QStringView text);

// The tool calls written as JSON objects inside one text: the balanced objects that read as a JSON
// object whose member "name" is a text. Objects are read lazily and each at most once.
class ToolCallObjects final {
public:
    explicit ToolCallObjects(QStringView text);
    ~ToolCallObjects();

    const std::vector<TextSpan>& spans() const { return m_spans; }
    // Whether the object at `index` of spans() is a tool call.
    bool isToolCall(std::size_t index);
    // The first object (by opening brace) that is a tool call.
    std::optional<std::size_t> firstToolCall();
    // Whether a tool-call object lies wholly inside `range`.
    bool containsToolCall(TextSpan range);
    // The value of "name" and the compact JSON of "arguments" ("{}" unless it is an object) of a
    // tool-call object.
    struct Call {
        QString name;
        QByteArray arguments;
    };
    std::optional<Call> readCall(std::size_t index);

private:
    struct Utf8;
    bool mayBeToolCall(TextSpan span) const;

    QStringView m_text;
    std::vector<TextSpan> m_spans;
    std::vector<signed char> m_verdicts; // -1 unknown, 0 no, 1 yes
    std::unique_ptr<Utf8> m_utf8;        // made on first read
    std::vector<qsizetype> m_nameMarks;  // prefix counts of "\"name\"" and "\\u" starts
    std::vector<qsizetype> m_minToolCallEnd; // by span index: least end of a tool call at or after it
};

// The first balanced object that reads as a JSON object whose "name" is a text.
std::optional<QString> firstToolCallJSON(QStringView text);
// Whether firstToolCallJSON() finds one.
bool containsToolCallJSON(QStringView text);
// containsToolCallJSON(), or the text holds both "\"name\"" and "\"arguments\"".
bool looksLikeToolCall(QStringView text);

} // namespace qm
