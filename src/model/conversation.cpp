/*
 * Creates messages, renders them as prompt text and estimates what they cost in tokens. The
 * estimate builds on the rendering: messageTokenCost takes promptText, counts its grapheme
 * clusters and divides by four, then adds a cost for each attached image. A change to how content
 * is rendered therefore also changes the estimate. Nothing is cached, so each call renders and
 * counts again.
 */
#include "model/conversation.h"

#include "model/utf8.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <optional>

namespace qm {

namespace {

template<class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

constexpr std::int64_t kFlatImageCost = 1600;
constexpr std::uint32_t kMaxImageSide = 100000;
constexpr std::int64_t kTileSide = 28;
// Limits on an image's cost: a tiny image still costs 16, and a huge one no more than 6400.
constexpr std::int64_t kMinTiles = 16;
constexpr std::int64_t kMaxTiles = 6400;

// Going through unsigned char keeps bytes of 0x80 and above from being sign-extended and spoiling
// the higher bits. The caller must make sure that four bytes exist at offset.
std::uint32_t bigEndian32(const QByteArray& data, int offset)
{
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

} // namespace

QString roleText(Role role)
{
    switch (role) {
    case Role::system: return QStringLiteral("system");
    case Role::user: return QStringLiteral("user");
    case Role::assistant: return QStringLiteral("assistant");
    case Role::tool: return QStringLiteral("tool");
    }
    return {};
}

// Compares against roleText, so each spelling is kept in one place. A new role must be added to
// this list too, or its text is not recognised.
std::optional<Role> roleFromText(QStringView text)
{
    for (const Role role : {Role::system, Role::user, Role::assistant, Role::tool}) {
        if (text == roleText(role))
            return role;
    }
    return std::nullopt;
}

Message Message::make(Role role, MessageContent content)
{
    return Message{QUuid::createUuid(), role, std::move(content), QDateTime::currentDateTime(), std::nullopt};
}

QString toolCallLines(const QList<ToolCall>& calls)
{
    QStringList lines;
    lines.reserve(calls.size());
    for (const ToolCall& call : calls) {
        // Arguments are already JSON, so they go in unquoted, while the name is escaped as string
        // content. Bytes that are not valid UTF-8 are replaced by an empty object.
        const QString arguments = decodeUtf8Strict(call.arguments).value_or(QStringLiteral("{}"));
        lines << QStringLiteral("<tool_call>{\"name\": \"") + jsonStringContent(call.name)
                     + QStringLiteral("\", \"arguments\": ") + arguments + QStringLiteral("}</tool_call>");
    }
    return lines.join(QLatin1Char('\n'));
}

QString Message::promptText() const
{
    return std::visit(Overloaded{
                          [](const content::Text& c) { return c.text; },
                          [](const content::UserInput& c) { return c.text; },
                          [](const content::ToolResultContent& c) { return c.result.content; },
                          [](const content::Notice&) { return QString(); },
                          [](const content::ToolCalls& c) { return toolCallLines(c.calls); },
                          [](const content::Composite& c) {
                              QStringList parts;
                              const bool hasText = c.text.has_value() && !c.text->isEmpty();
                              if (hasText)
                                  parts << *c.text;
                              // Text that already contains the tag is taken to hold the calls
                              // itself; adding the list as well would repeat them in the prompt
                              // and count them twice in the cost.
                              if (!(c.text.has_value() && c.text->contains(QLatin1String("<tool_call>")))) {
                                  // An empty call list adds no line of its own.
                                  if (!c.toolCalls.isEmpty())
                                      parts << toolCallLines(c.toolCalls);
                              }
                              return parts.join(QLatin1Char('\n'));
                          },
                      },
                      content);
}

namespace {

// Below U+0300 no character joins its neighbour in a grapheme cluster except LF after CR, so text
// made only of such characters needs no boundary finder (a pasted file of 20 MB took it seconds).
// None when the text holds anything else.
std::optional<std::int64_t> simpleGraphemeCount(const QString& text)
{
    // Counts the LFs that follow a CR. "a\r\nb" has 4 units and one such pair, so the result is 3.
    // Surrogates lie above the limit, so here each unit is a whole character.
    std::int64_t joined = 0;
    char16_t previous = 0;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit >= 0x0300)
            return std::nullopt;
        if (unit == u'\n' && previous == u'\r')
            ++joined;
        previous = unit;
    }
    return text.size() - joined;
}

} // namespace

std::int64_t graphemeCount(const QString& text)
{
    if (text.isEmpty())
        return 0;
    if (const auto simple = simpleGraphemeCount(text))
        return *simple;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::int64_t count = 0;
    // The finder starts at position 0 and stops once after each cluster, the last stop being the
    // end of the text, so the stops equal the clusters.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

std::int64_t imageTokenCost(const QByteArray& data)
{
    // In a PNG the width fills bytes 16 to 19 and the height bytes 20 to 23, so both reads need at
    // least 24 bytes. Data whose size cannot be read gets the flat cost.
    if (data.size() < 24)
        return kFlatImageCost;
    static const char pngStart[4] = {'\x89', 'P', 'N', 'G'};
    if (!std::equal(pngStart, pngStart + 4, data.constData()))
        return kFlatImageCost;
    const std::uint32_t width = bigEndian32(data, 16);
    const std::uint32_t height = bigEndian32(data, 20);
    if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide)
        return kFlatImageCost;
    // Each side is rounded up to whole tiles. For 1920 by 1080 that is 69 * 39 = 2691, within the
    // limits; 28 by 28 gives 1 tile, raised to 16.
    const std::int64_t tiles = ((width + kTileSide - 1) / kTileSide) * ((height + kTileSide - 1) / kTileSide);
    return std::clamp(tiles, kMinTiles, kMaxTiles);
}

std::int64_t Message::messageTokenCost() const
{
    // Whole-number division rounds down, so a text of 3 clusters costs 0 and one of 10 costs 2.
    // promptText leaves images out, which is why they are added separately.
    std::int64_t cost = graphemeCount(promptText()) / 4;
    if (const auto* input = std::get_if<content::UserInput>(&content)) {
        for (const QByteArray& image : input->imageData)
            cost += imageTokenCost(image);
    }
    return cost;
}

} // namespace qm
