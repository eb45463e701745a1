/*
 * Parses and writes JSON text and reads typed values out of parsed JSON, reporting an unexpected
 * form as a JsonDecodeError with the path to it. The object accessors build on one another: an
 * optional accessor asks isAbsent() first and then hands over to its required twin, which fetches
 * the member through value() and checks its type. The reader holds a reference to the object it
 * was given, so the document must outlive the reader and the references and pointers taken from
 * it.
 */
#include "model/json_read.h"

#include "model/base64.h"
#include "model/utf8.h"

namespace qm {

namespace {

QString jsonTypeName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return QStringLiteral("null");
    case Json::value_t::object: return QStringLiteral("an object");
    case Json::value_t::array: return QStringLiteral("an array");
    case Json::value_t::string: return QStringLiteral("a string");
    case Json::value_t::boolean: return QStringLiteral("a boolean");
    // The library keeps three kinds of number apart, but the message calls them all a number:
    // reading 1.5 as an integer says "Expected to decode Int but found a number instead."
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return QStringLiteral("a number");
    default: return QStringLiteral("an unsupported value");
    }
}

// Callers test for the wanted type alone. Null fails that test as well and is split off here, so
// both kinds of error come from one check.
[[noreturn]] void throwMismatch(const Json& value, const QStringList& path, const char* expected)
{
    if (value.is_null())
        throw JsonDecodeError(JsonDecodeError::Kind::valueNotFound, path,
                              QStringLiteral("Expected %1 value but found null instead.").arg(QLatin1String(expected)));
    throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, path,
                          QStringLiteral("Expected to decode %1 but found %2 instead.")
                              .arg(QLatin1String(expected), jsonTypeName(value)));
}

QString describe(JsonDecodeError::Kind kind, const QStringList& path, const QString& description)
{
    // Indexed by the enum's number, so the order must match JsonDecodeError::Kind.
    static const char* const names[] = {"type mismatch", "value not found", "key not found", "data corrupted"};
    const QString where = path.isEmpty() ? QStringLiteral("the top level") : path.join(QLatin1Char('.'));
    return QStringLiteral("%1 at %2: %3").arg(QLatin1String(names[static_cast<int>(kind)]), where, description);
}

// A whole number held as a float (for example 8080.0) counts as an integer.
std::optional<std::int64_t> integralValue(const Json& value)
{
    // is_number_integer() is true for unsigned values too; they are left to the next branch, which
    // checks their range.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // The parser stores whole numbers without a sign as unsigned, so 9223372036854775808
        // arrives here and gives none instead of wrapping to a negative value.
        if (u <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range test has to come before the cast, which is undefined for a double that does
        // not fit. The round trip then rejects fractions: 8080.5 becomes 8080, which differs. The
        // bounds lie slightly inside the 64-bit range, so whole floats beyond them give none too.
        if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<std::int64_t>(d)) == d)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

} // namespace

// The base class is initialised first, so describe() reads the parameters before they are moved
// into the members.
JsonDecodeError::JsonDecodeError(Kind kind, QStringList codingPath, QString description)
    : std::runtime_error(describe(kind, codingPath, description).toStdString())
    , m_kind(kind)
    , m_codingPath(std::move(codingPath))
    , m_description(std::move(description))
{
}

Json parseJson(const QByteArray& bytes)
{
    try {
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception& error) {
        throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, {},
                              QStringLiteral("The given data was not valid JSON: %1").arg(QString::fromUtf8(error.what())));
    }
}

QByteArray dumpJson(const Json& value)
{
    // Indent -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8. The
    // replace handler is what keeps invalid UTF-8 from throwing, as the default strict handler
    // would.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// The value must already be known to be a string; for another type get_ref() throws the library's
// own exception, not a JsonDecodeError.
QString jsonToQString(const Json& stringValue)
{
    const auto& text = stringValue.get_ref<const Json::string_t&>();
    // Borrows the string's memory without a copy, which is valid because `bytes` does not outlive
    // this call.
    const QByteArray bytes = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()));
    // QString::fromUtf8() would drop a leading byte-order mark.
    if (auto exact = decodeUtf8Exact(bytes))
        return std::move(*exact);
    return QString::fromUtf8(bytes);
}

Json qStringToJson(const QString& text)
{
    return text.toStdString();
}

QString requireString(const Json& value, const QStringList& codingPath)
{
    if (!value.is_string())
        throwMismatch(value, codingPath, "String");
    return jsonToQString(value);
}

QByteArray requireBase64(const Json& value, const QStringList& codingPath)
{
    const auto bytes = decodeBase64Strict(requireString(value, codingPath).toLatin1());
    if (!bytes)
        throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, codingPath,
                              QStringLiteral("Encountered Data is not valid Base64."));
    return *bytes;
}

const Json& requireArray(const Json& value, const QStringList& codingPath)
{
    if (!value.is_array())
        throwMismatch(value, codingPath, "Array");
    return value;
}

JsonObjectReader::JsonObjectReader(const Json& value, QStringList codingPath)
    : m_value(value)
    , m_path(std::move(codingPath))
{
    // Checks with m_path, because codingPath has already been moved from.
    if (!value.is_object())
        throwMismatch(value, m_path, "Dictionary");
}

// Also true for a member that is null, which isAbsent() counts as absent.
bool JsonObjectReader::contains(const char* key) const
{
    return m_value.contains(key);
}

bool JsonObjectReader::isAbsent(const char* key) const
{
    const auto it = m_value.find(key);
    return it == m_value.end() || it->is_null();
}

QStringList JsonObjectReader::pathOf(const char* key) const
{
    return m_path + QStringList{QString::fromUtf8(key)};
}

// A missing key is reported at the object's own path, with the key named in the message. A null
// member is returned as it is; the type checks of the callers turn it into valueNotFound.
const Json& JsonObjectReader::value(const char* key) const
{
    const auto it = m_value.find(key);
    if (it == m_value.end())
        throw JsonDecodeError(JsonDecodeError::Kind::keyNotFound, m_path,
                              QStringLiteral("No value associated with key \"%1\".").arg(QString::fromUtf8(key)));
    return *it;
}

QString JsonObjectReader::string(const char* key) const
{
    return requireString(value(key), pathOf(key));
}

bool JsonObjectReader::boolean(const char* key) const
{
    const Json& member = value(key);
    if (!member.is_boolean())
        throwMismatch(member, pathOf(key), "Bool");
    return member.get<bool>();
}

// Whole numbers are accepted too: 1 reads as 1.0.
double JsonObjectReader::number(const char* key) const
{
    const Json& member = value(key);
    if (!member.is_number())
        throwMismatch(member, pathOf(key), "Double");
    return member.get<double>();
}

// A number with a fraction or outside the accepted range ends as a typeMismatch, just like a value
// that is no number.
std::int64_t JsonObjectReader::integer(const char* key) const
{
    const Json& member = value(key);
    const auto integral = integralValue(member);
    if (!integral)
        throwMismatch(member, pathOf(key), "Int");
    return *integral;
}

const Json& JsonObjectReader::object(const char* key) const
{
    const Json& member = value(key);
    if (!member.is_object())
        throwMismatch(member, pathOf(key), "Dictionary");
    return member;
}

const Json& JsonObjectReader::array(const char* key) const
{
    return requireArray(value(key), pathOf(key));
}

std::optional<QString> JsonObjectReader::optionalString(const char* key) const
{
    if (isAbsent(key))
        return std::nullopt;
    return string(key);
}

std::optional<std::int64_t> JsonObjectReader::optionalInteger(const char* key) const
{
    if (isAbsent(key))
        return std::nullopt;
    return integer(key);
}

// Null stands for a missing or null member; an empty array still gives a pointer, into the
// document itself.
const Json* JsonObjectReader::optionalArray(const char* key) const
{
    if (isAbsent(key))
        return nullptr;
    return &array(key);
}

const Json* JsonObjectReader::optionalObject(const char* key) const
{
    if (isAbsent(key))
        return nullptr;
    return &object(key);
}

} // namespace qm
