#include "backends/json_reading.h"

#include <QStringDecoder>

namespace qm::wire {

namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";

// The UTF-16 unit of the "\uXXXX" escape at `at`, or none when there is no such escape.
std::optional<char16_t> escapedUnit(std::string_view json, std::size_t at)
{
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u')
        return std::nullopt;
    char16_t unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = json[i];
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        unit = char16_t(unit * 16 + digit);
    }
    return unit;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

struct TooDeep {};

ReadJson parseOnce(std::string_view text, const KeepKey& keepKey)
{
    using Event = ReadJson::parse_event_t;
    const auto callback = [&keepKey](int depth, Event event, ReadJson& parsed) {
        if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth)
            throw TooDeep{}; // stops the parser at once, before it holds more levels
        if (event == Event::key && keepKey)
            return keepKey(depth, parsed.get_ref<const std::string&>());
        return true;
    };
    try {
        return ReadJson::parse(text.begin(), text.end(), callback, false);
    } catch (const TooDeep&) {
        return ReadJson(ReadJson::value_t::discarded);
    }
}

} // namespace

ReadJson parseJson(std::string_view text, const KeepKey& keepKey)
{
    ReadJson value = parseOnce(text, keepKey);
    if (value.is_discarded()) {
        if (const std::optional<std::string> repaired = withLoneSurrogatesReplaced(text))
            value = parseOnce(*repaired, keepKey);
    }
    return value;
}

// Backslashes only occur inside strings in valid JSON, so escapes are found without tracking
// strings; skipping each escape as a whole keeps "\\u" (an escaped backslash, then u) from being
// taken for one.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view json)
{
    std::string repaired;
    std::size_t copied = 0;
    bool replaced = false;
    std::size_t at = json.find('\\');
    while (at != std::string_view::npos) {
        std::size_t next = at + 2;
        if (const std::optional<char16_t> unit = escapedUnit(json, at)) {
            next = at + 6;
            const bool completePair =
                isHighSurrogate(*unit) && isLowSurrogate(escapedUnit(json, next).value_or(0));
            if (completePair) {
                next += 6;
            } else if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
                repaired.append(json.substr(copied, at - copied)).append(kReplacementEscape);
                copied = next;
                replaced = true;
            }
        }
        at = next < json.size() ? json.find('\\', next) : std::string_view::npos;
    }
    if (!replaced)
        return std::nullopt;
    repaired.append(json.substr(copied));
    return repaired;
}

std::optional<std::string> withInvalidUtf8Replaced(std::string_view bytes)
{
    const QByteArrayView view(bytes.data(), qsizetype(bytes.size()));
    if (view.isValidUtf8())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return QString(decoder.decode(view)).toStdString();
}

} // namespace qm::wire
