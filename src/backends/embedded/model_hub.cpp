/*
 * Builds hub addresses and turns the hub's JSON listing into HubEntry values. Addresses are put
 * together as already encoded bytes and then pass through absoluteUrl(), which rejects unusable
 * ones. Parsing is all or nothing: one malformed item throws and no entries are returned.
 * isFetched() and isContainedPath() are separate tests on the parsed entries, so parseListing()
 * itself neither filters files nor checks where their paths lead.
 */
#include "backends/embedded/model_hub.h"

#include <nlohmann/json.hpp>

#include <fnmatch.h>

#include <algorithm>

#ifndef QM_MODEL_HUB_BASE_URL
#define QM_MODEL_HUB_BASE_URL "https://huggingface.co/"
#endif

namespace qm::ModelHub {

namespace {

using Json = nlohmann::ordered_json;

// Characters a URL path segment may hold as they are, besides the unreserved ones.
constexpr char kSegmentSafe[] = "!$&'()*+,;=:@";

// Splitting before encoding keeps each "/" as a separator, while "#" or "?" inside a name cannot
// start a fragment or query: "a b/c#d" becomes "a%20b/c%23d".
QByteArray encodedSegments(const QString& text)
{
    QList<QByteArray> segments;
    for (const QString& segment : text.split(QLatin1Char('/')))
        segments.append(QUrl::toPercentEncoding(segment, kSegmentSafe));
    return segments.join('/');
}

QByteArray encodedBase(const QUrl& base)
{
    QByteArray bytes = base.toEncoded();
    // Without the closing slash, the path appended by the callers would run into the base's last
    // segment or host name.
    if (!bytes.endsWith('/'))
        bytes += '/';
    return bytes;
}

std::optional<QUrl> absoluteUrl(const QByteArray& encoded)
{
    QUrl url = QUrl::fromEncoded(encoded, QUrl::StrictMode);
    // A URL without a scheme counts as relative, so a base lacking its scheme or host gives no
    // address.
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// The index serves only the error text, so the message can point to the item at fault.
QString textMember(const Json& item, const char* key, std::size_t index)
{
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) {
        throw ModelDownloadError(QStringLiteral("The model hub's file listing could not be read: item %1 has no "
                                                "\"%2\" text.")
                                     .arg(index)
                                     .arg(QLatin1String(key)));
    }
    return QString::fromStdString(found->get<std::string>());
}

std::optional<std::int64_t> sizeMember(const Json& item, std::size_t index)
{
    const auto found = item.find("size");
    if (found == item.end() || found->is_null())
        return std::nullopt;
    // The bound is checked before the cast, which would otherwise turn a larger value negative.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
        return static_cast<std::int64_t>(found->get<std::uint64_t>());
    // Unsigned values count as integers here too: one above INT64_MAX, such as 2^63, converts to a
    // negative number and reaches the throw. Fractions, negative numbers and texts end there as
    // well.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return found->get<std::int64_t>();
    throw ModelDownloadError(
        QStringLiteral("The model hub's file listing could not be read: item %1 has an invalid \"size\".").arg(index));
}

// The content checksum of a large file: "lfs": {"oid": "<64 hex digits>", ...}.
QByteArray sha256Member(const Json& item)
{
    const auto lfs = item.find("lfs");
    if (lfs == item.end() || !lfs->is_object())
        return {};
    const auto oid = lfs->find("oid");
    if (oid == lfs->end() || !oid->is_string())
        return {};
    // Lowercasing first lets the digit check accept uppercase input and keeps the stored form
    // uniform. Unlike a bad size, a malformed checksum is no error and counts as not listed.
    const QByteArray hex = QByteArray::fromStdString(oid->get<std::string>()).toLower();
    const bool isSha256 = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                          });
    return isSha256 ? hex : QByteArray();
}

} // namespace

QUrl defaultBaseUrl()
{
    return QUrl(QStringLiteral(QM_MODEL_HUB_BASE_URL));
}

std::optional<QUrl> listingUrl(const QUrl& base, const QString& repository)
{
    return absoluteUrl(encodedBase(base) + "api/models/" + encodedSegments(repository) + "/tree/main?recursive=true");
}

std::optional<QUrl> fileUrl(const QUrl& base, const QString& repository, const QString& path)
{
    return absoluteUrl(encodedBase(base) + encodedSegments(repository) + "/resolve/main/" + encodedSegments(path));
}

QList<HubEntry> parseListing(const QByteArray& json)
{
    // With exceptions turned off, a syntax error yields a discarded value, which the next check
    // reports as a ModelDownloadError.
    const Json document = Json::parse(json.begin(), json.end(), nullptr, false);
    if (document.is_discarded())
        throw ModelDownloadError(QStringLiteral("The model hub's file listing is not valid JSON."));
    if (!document.is_array())
        throw ModelDownloadError(QStringLiteral("The model hub's file listing is not a JSON array."));
    QList<HubEntry> entries;
    for (std::size_t index = 0; index < document.size(); ++index) {
        const Json& item = document[index];
        if (!item.is_object()) {
            throw ModelDownloadError(
                QStringLiteral("The model hub's file listing could not be read: item %1 is not an object.").arg(index));
        }
        // The braces fill HubEntry in member order and are evaluated left to right, so an item
        // lacking both texts is reported for its "type".
        entries.append({textMember(item, "type", index), textMember(item, "path", index), sizeMember(item, index),
                        sha256Member(item)});
    }
    return entries;
}

const QStringList& fetchedFilePatterns()
{
    static const QStringList patterns = {
        QStringLiteral("*.safetensors"), QStringLiteral("*.json"),  QStringLiteral("*.jinja"),
        QStringLiteral("tokenizer*"),    QStringLiteral("*.txt"),   QStringLiteral("*.model"),
    };
    return patterns;
}

bool isFetched(const HubEntry& entry)
{
    if (entry.type != QLatin1String("file"))
        return false;
    // Only the last component is matched, so "sub/tokenizer.model" is tested as "tokenizer.model";
    // the pattern "tokenizer*" would not match the full path.
    const QByteArray name = entry.path.section(QLatin1Char('/'), -1).toUtf8();
    for (const QString& pattern : fetchedFilePatterns()) {
        if (::fnmatch(pattern.toUtf8().constData(), name.constData(), 0) == 0)
            return true;
    }
    return false;
}

bool isContainedPath(const QString& path)
{
    if (path.isEmpty() || path.contains(QLatin1Char('\\')) || path.contains(QChar(0)))
        return false;
    // split() keeps empty parts, so "/a", "a//b" and "a/" each yield an empty component and are
    // refused. A name such as "..a" passes, as whole components are compared.
    for (const QString& component : path.split(QLatin1Char('/'))) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace qm::ModelHub
