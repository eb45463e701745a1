/*
 * Turns what a model server or the network layer reports into exceptions with a readable
 * description. A server's body is parsed as JSON, searched for a message, flattened to one line
 * and cut to length; the result is then passed to a ServeError factory, which builds the
 * description around it. The three serverMessageOf functions share those steps and differ in what
 * they accept and fall back to.
 */
#include "backends/serve_error.h"

#include "backends/json_reading.h"

namespace qm {

namespace {

using Json = wire::ReadJson;

// Longer messages are cut: the rest is rarely more than a stack trace or an echoed prompt.
constexpr qsizetype kMessageCharacters = 300;

// Status 404 with "no model" gives "The model server did not accept the request (HTTP status 404):
// no model". A negative status is left out, and an empty message ends the sentence with a full
// stop.
QString describe(ServeError::Kind kind, int status, const QString& message)
{
    if (kind == ServeError::Kind::decodingFailed)
        return QStringLiteral("The model server's answer could not be read: %1").arg(message);
    if (kind == ServeError::Kind::serverReported) {
        return message.isEmpty() ? QStringLiteral("The model server reported an error without a description.")
                                 : QStringLiteral("The model server reported an error: %1").arg(message);
    }
    QString base = QStringLiteral("The model server did not accept the request");
    if (status >= 0)
        base += QStringLiteral(" (HTTP status %1)").arg(status);
    return message.isEmpty() ? base + u'.' : base + QStringLiteral(": ") + message;
}

// Runs of white space and control characters become one space; the ends are trimmed.
QString singleLine(const QString& text)
{
    QString line;
    line.reserve(text.size());
    bool gap = false;
    for (const QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            // The space is only noted here and written before the next visible character, so none
            // appears at either end: " a \n b " becomes "a b".
            gap = !line.isEmpty();
            continue;
        }
        if (gap)
            line += u' ';
        gap = false;
        line += c;
    }
    return line;
}

QString cut(QString text)
{
    if (text.size() <= kMessageCharacters)
        return text;
    qsizetype end = kMessageCharacters;
    // Cutting between the halves of a surrogate pair would leave a broken character, so the whole
    // pair goes. The ellipsis comes on top: at most 301 UTF-16 units are returned.
    if (text.at(end - 1).isHighSurrogate())
        --end;
    text.truncate(end);
    return text + QChar(0x2026);
}

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString jsonText(const Json& value)
{
    if (value.is_string())
        return fromUtf8(value.get_ref<const std::string&>());
    // With the replace handler, bytes that are not UTF-8 become replacement characters; the
    // default handler would throw while an error is being reported.
    return fromUtf8(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<QString> stringMember(const Json& object, const char* key)
{
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return jsonText(*member);
}

QString errorText(const Json& error)
{
    // An object without a text "message" is shown whole, as compact JSON.
    return error.is_object() ? stringMember(error, "message").value_or(jsonText(error)) : jsonText(error);
}

// The message of a JSON error body, or none when the value holds no known message key.
std::optional<QString> messageOf(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    // A null "error" counts as absent, so the top-level "message" is still tried.
    if (const auto error = value.find("error"); error != value.end() && !error->is_null())
        return errorText(*error);
    return stringMember(value, "message");
}

} // namespace

// The base class is built first, so describe() reads serverMessage before it is moved into the
// member.
ServeError::ServeError(Kind kind, int status, QString serverMessage)
    : std::runtime_error(describe(kind, status, serverMessage).toStdString())
    , m_kind(kind)
    , m_status(status)
    , m_serverMessage(std::move(serverMessage))
{
}

ServeError ServeError::badStatus(int status, const QString& serverMessage)
{
    return ServeError(Kind::badStatus, status, serverMessage);
}

ServeError ServeError::serverReported(const QString& serverMessage)
{
    // The failure arrived inside an answer that was itself accepted, hence the fixed 200.
    return ServeError(Kind::serverReported, 200, serverMessage);
}

ServeError ServeError::unreadable(const QString& what)
{
    return ServeError(Kind::decodingFailed, 200, what);
}

QString serverMessageOfBody(std::string_view body)
{
    const Json value = wire::parseJson(body);
    const std::optional<QString> message = value.is_discarded() ? std::nullopt : messageOf(value);
    // {"error":{"message":"no model"}} gives "no model"; a body that is not JSON, or names no
    // message, is used as it stands.
    return cut(singleLine(message.value_or(fromUtf8(body))));
}

// Has no fallback to the raw text: none tells the caller that the body is not an error object,
// while an empty text means an error whose message is blank.
std::optional<QString> serverMessageOfJsonError(std::string_view body)
{
    const Json value = wire::parseJson(body);
    if (value.is_discarded())
        return std::nullopt;
    const std::optional<QString> message = messageOf(value);
    if (!message)
        return std::nullopt;
    return cut(singleLine(*message));
}

QString serverMessageOfError(const Json& error)
{
    return cut(singleLine(errorText(error)));
}

ServerConnectionError::ServerConnectionError(const NetworkFailure& failure)
    : std::runtime_error(failure.message.toStdString())
    , m_kind(failure.kind)
{
}

InvalidServerAddress::InvalidServerAddress(const QString& host, int port)
    : std::runtime_error(QStringLiteral("\"%1\" with port %2 is not a valid server address.")
                             .arg(host)
                             .arg(port)
                             .toStdString())
{
}

} // namespace qm
