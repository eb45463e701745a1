/*
 * Converts the settings value to and from the JSON text of the settings file. Writing goes field
 * by field into one object, which is then dumped; reading parses the text and pulls each field out
 * through a checking reader. Both directions must use the same key names and the same enumeration
 * texts, so a change on one side needs its match on the other. A decoding error anywhere in
 * reading rejects the file as a whole.
 */
#include "model/app_settings.h"

#include "model/json_read.h"

#include <cmath>

namespace qm {

namespace {

// Whole numbers are written without a fraction (210, not 210.0).
Json number(double value)
{
    // Below 9.0e15, just under 2^53, each whole double converts to a 64-bit integer exactly;
    // casting a value too large for the integer type would be undefined. So 320.0 is written as
    // 320, while 0.7 stays a double.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15)
        return static_cast<std::int64_t>(value);
    return value;
}

// Tests presence, not content: an empty string that is set is still written.
void putOptional(Json& object, const char* key, const std::optional<QString>& value)
{
    if (value)
        object[key] = qStringToJson(*value);
}

// fromText must return none for a text it does not know. That becomes the same exception type
// fromFileJson catches, carrying the path of the key.
template<class Enum>
Enum requireRawValue(const JsonObjectReader& reader, const char* key, std::optional<Enum> (*fromText)(QStringView))
{
    const QString text = reader.string(key);
    const auto value = fromText(text);
    if (!value)
        throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, reader.pathOf(key),
                              QStringLiteral("Unknown raw value \"%1\".").arg(text));
    return *value;
}

} // namespace

// These texts are the file format: respell one and files already written no longer load. Any style
// but unified is written as "sideBySide", so a third style needs a branch here and in
// diffStyleFromText.
QString diffStyleText(AppSettings::DiffStyle style)
{
    return style == AppSettings::DiffStyle::unified ? QStringLiteral("unified") : QStringLiteral("sideBySide");
}

// The match is exact, including case: "Unified" gives none, and fromFileJson then rejects the
// file.
std::optional<AppSettings::DiffStyle> diffStyleFromText(QStringView text)
{
    if (text == u"unified")
        return AppSettings::DiffStyle::unified;
    if (text == u"sideBySide")
        return AppSettings::DiffStyle::sideBySide;
    return std::nullopt;
}

QString inferenceSourceText(AppSettings::InferenceSource source)
{
    return source == AppSettings::InferenceSource::embedded ? QStringLiteral("embedded") : QStringLiteral("network");
}

// Must accept exactly the texts inferenceSourceText writes, or a saved file would not load again.
std::optional<AppSettings::InferenceSource> inferenceSourceFromText(QStringView text)
{
    if (text == u"embedded")
        return AppSettings::InferenceSource::embedded;
    if (text == u"network")
        return AppSettings::InferenceSource::network;
    return std::nullopt;
}

QByteArray AppSettings::toFileJson() const
{
    Json object = Json::object();
    putOptional(object, "preferredBackendID", preferredBackendID);
    putOptional(object, "defaultModelID", defaultModelID);
    object["autoApproveReads"] = autoApproveReads;
    object["requireTypedConfirmForDestructive"] = requireTypedConfirmForDestructive;
    object["turnByTurnMode"] = turnByTurnMode;
    object["compactionThreshold"] = number(compactionThreshold);
    object["autoCompact"] = autoCompact;
    object["sidebarWidth"] = number(sidebarWidth);
    object["agentPanelWidth"] = number(agentPanelWidth);
    object["diffStyle"] = qStringToJson(diffStyleText(diffStyle));
    putOptional(object, "manualBackendHost", manualBackendHost);
    // A port of 0 is still written, since only its presence is tested.
    if (manualBackendPort)
        object["manualBackendPort"] = *manualBackendPort;
    object["inferenceSource"] = qStringToJson(inferenceSourceText(inferenceSource));
    putOptional(object, "embeddedModelRepo", embeddedModelRepo);
    putOptional(object, "_lastProjectPath", lastProjectPath);
    // "/" appears only inside strings in this object, so escaping every one is exact.
    return dumpJson(object).replace("/", "\\/");
}

std::optional<AppSettings> AppSettings::fromFileJson(const QByteArray& json)
{
    try {
        const Json document = parseJson(json);
        const JsonObjectReader reader(document, {});
        AppSettings settings;
        settings.preferredBackendID = reader.optionalString("preferredBackendID");
        settings.defaultModelID = reader.optionalString("defaultModelID");
        // The defaults in AppSettings do not stand in for a missing required key. A new field read
        // this way makes existing files unreadable; one read through an optional reader does not.
        settings.autoApproveReads = reader.boolean("autoApproveReads");
        settings.requireTypedConfirmForDestructive = reader.boolean("requireTypedConfirmForDestructive");
        settings.turnByTurnMode = reader.boolean("turnByTurnMode");
        settings.compactionThreshold = reader.number("compactionThreshold");
        settings.autoCompact = reader.boolean("autoCompact");
        settings.sidebarWidth = reader.number("sidebarWidth");
        settings.agentPanelWidth = reader.number("agentPanelWidth");
        settings.diffStyle = requireRawValue(reader, "diffStyle", diffStyleFromText);
        settings.manualBackendHost = reader.optionalString("manualBackendHost");
        settings.manualBackendPort = reader.optionalInteger("manualBackendPort");
        settings.manualBackendAuthToken = reader.optionalString("manualBackendAuthToken");
        settings.inferenceSource = requireRawValue(reader, "inferenceSource", inferenceSourceFromText);
        settings.embeddedModelRepo = reader.optionalString("embeddedModelRepo");
        settings.lastProjectPath = reader.optionalString("_lastProjectPath");
        return settings;
    } catch (const JsonDecodeError&) {
        // The partly filled settings are dropped here, so a caller never gets a mix of file values
        // and defaults. Other exception types pass through.
        return std::nullopt;
    }
}

} // namespace qm
