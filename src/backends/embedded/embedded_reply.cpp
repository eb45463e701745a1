/*
 * Text from take() is cut at a stop marker, recorded raw, then passed through two filters that
 * part reasoning from visible text, while native tool calls are only collected. flush() drains
 * both filters, and finish() builds the closing chunks from what was gathered. Call flush() before
 * finish(), which reads the reasoning, the visible-text flag and the splitter's state but changes
 * none of them.
 */
#include "backends/embedded/embedded_reply.h"

#include "backends/postprocess/text_tool_calls.h"
#include "model/utf8.h"

#include <QHash>
#include <QUuid>

namespace qm {

namespace {

const QString stopMarkers[] = {QStringLiteral("<|im_end|>"), QStringLiteral("<|endoftext|>"),
                               QStringLiteral("<|im_start|>")};

// Parsing with exceptions off turns malformed text into a discarded value, which is not an object.
// So broken JSON, "[]" and "{}" all give false, and only something like {"a":1} gives true.
bool isObjectWithMembers(const QString& text)
{
    const auto json = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    return json.is_object() && !json.empty();
}

} // namespace

EmbeddedReply::EmbeddedReply(bool startsInThink)
    : m_splitter(startsInThink)
    , m_leadingTag(startsInThink)
    , m_startsInThink(startsInThink)
{
}

QList<StreamChunk> EmbeddedReply::take(const chat::ChatEvent& event)
{
    ++m_events;
    QList<StreamChunk> chunks{chunk::Progress{}};
    if (const auto* text = std::get_if<chat::ChatText>(&event)) {
        QString piece = QString::fromStdString(text->text);
        // The first listed marker found in the piece decides the cut, even if another stands
        // earlier. A marker at position 0 leaves nothing, so takeText() is skipped.
        for (const QString& marker : stopMarkers) {
            const qsizetype at = piece.indexOf(marker);
            if (at >= 0) {
                piece.truncate(at);
                m_stopped = true;
                break;
            }
        }
        if (!piece.isEmpty())
            chunks += takeText(piece);
    } else if (const auto* call = std::get_if<chat::ChatToolCall>(&event)) {
        // Held until finish(), because limiting the batch and repairing arguments need the whole
        // reply.
        m_nativeCalls.append({QString::fromStdString(call->name),
                              OnDeviceTools::argumentsJSONText(nlohmann::ordered_json(call->arguments))});
    }
    return chunks;
}

QList<StreamChunk> EmbeddedReply::takeText(const QString& text)
{
    // Recorded before filtering, so finish() can also find tool calls written inside the
    // reasoning.
    m_raw += text;
    const QString visible = m_leadingTag.take(text);
    return visible.isEmpty() ? QList<StreamChunk>{} : noted(m_splitter.feed(visible));
}

// Hands the chunks back unchanged; the notes it keeps are what thoughtIsTheAnswer() decides by.
QList<StreamChunk> EmbeddedReply::noted(QList<StreamChunk> chunks)
{
    for (const StreamChunk& chunk : chunks) {
        if (const auto* reasoning = std::get_if<chunk::Reasoning>(&chunk))
            m_reasoning += reasoning->text;
        else if (const auto* text = std::get_if<chunk::Text>(&chunk); text && !text->text.trimmed().isEmpty())
            m_gaveText = true;
    }
    return chunks;
}

QList<StreamChunk> EmbeddedReply::flush()
{
    QList<StreamChunk> chunks;
    // Text held by the tag filter comes before anything the splitter still holds, so it must be
    // fed in before the splitter is flushed.
    if (const QString held = m_leadingTag.flush(); !held.isEmpty())
        chunks = m_splitter.feed(held);
    return noted(chunks + m_splitter.flush());
}

bool EmbeddedReply::thoughtIsTheAnswer(bool madeCalls) const
{
    // A reasoning model's implicit block that never closed already ends in text (its held-back end).
    return m_splitter.inThink() && !m_startsInThink && !m_gaveText && !madeCalls && !m_reasoning.trimmed().isEmpty();
}

QList<StreamChunk> EmbeddedReply::finish(const QList<Message>& messages, const QList<AnyToolDefinition>& tools) const
{
    using OnDeviceTools::canonicalToolName;
    QList<StreamChunk> chunks;
    // Extracted even when native calls exist, since those may need their arguments from here.
    const QList<ToolCall> textCalls = extractTextToolCalls(m_raw);
    if (thoughtIsTheAnswer(!m_nativeCalls.isEmpty() || !textCalls.isEmpty()))
        chunks.append(chunk::Text{m_reasoning.trimmed()});
    std::int64_t promptTokens = 0;
    for (const Message& message : messages)
        promptTokens += message.messageTokenCost();
    chunks.append(chunk::Usage{promptTokens, m_events});

    QHash<QString, QString> names;
    QHash<QString, RiskLevel> risks;
    for (const AnyToolDefinition& tool : tools) {
        const QString key = canonicalToolName(tool.name);
        // When two tools share a canonical name, the first one listed supplies both the name and
        // the risk level.
        if (!names.contains(key)) {
            names.insert(key, tool.name);
            risks.insert(key, tool.riskLevel);
        }
    }

    QList<OnDeviceTools::NamedCall> calls;
    if (!m_nativeCalls.isEmpty()) {
        calls = OnDeviceTools::limitToolBatch(m_nativeCalls, risks);
        for (OnDeviceTools::NamedCall& call : calls) {
            // A native call with usable arguments stays as it is. Otherwise the first text call
            // with the same canonical name supplies them; if there is none, or its bytes are not
            // valid UTF-8, the native arguments remain.
            if (isObjectWithMembers(call.arguments))
                continue;
            const QString key = canonicalToolName(call.name);
            const auto sameTool = [&](const ToolCall& text) { return canonicalToolName(text.name) == key; };
            const auto written = std::find_if(textCalls.begin(), textCalls.end(), sameTool);
            if (written != textCalls.end()) {
                if (const auto arguments = decodeUtf8Strict(written->arguments))
                    call.arguments = *arguments;
            }
        }
    } else {
        QList<OnDeviceTools::NamedCall> written;
        // Arguments that are not valid UTF-8 become "{}", so the call itself is kept.
        for (const ToolCall& call : textCalls)
            written.append({call.name, decodeUtf8Strict(call.arguments).value_or(QStringLiteral("{}"))});
        calls = OnDeviceTools::limitToolBatch(written, risks);
    }

    for (qsizetype i = 0; i < calls.size(); ++i) {
        // Gives the tool's name as defined in `tools`, whatever spelling the model used; a name
        // matching no tool passes through unchanged.
        const QString name = names.value(canonicalToolName(calls[i].name), calls[i].name);
        chunks.append(chunk::ToolCallDelta{
            PartialToolCall{i, QUuid::createUuid().toString(QUuid::WithoutBraces), name, calls[i].arguments}});
    }
    chunks.append(chunk::Done{});
    return chunks;
}

} // namespace qm
