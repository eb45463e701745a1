#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace qm {

// Every persistent user setting, as one plain value: copy it, change a field, hand the whole value on.
struct AppSettings {
    enum class DiffStyle { unified, sideBySide };
    enum class InferenceSource { embedded, network };

    std::optional<QString> preferredBackendID;
    std::optional<QString> defaultModelID;
    bool autoApproveReads = true;
    bool requireTypedConfirmForDestructive = true;
    bool turnByTurnMode = false;
    double compactionThreshold = 0.7;
    bool autoCompact = false;
    double sidebarWidth = 210;
    double agentPanelWidth = 320;
    DiffStyle diffStyle = DiffStyle::unified;
    std::optional<QString> manualBackendHost;
    std::optional<std::int64_t> manualBackendPort;
    // Kept in the credential store, never in the settings file.
    std::optional<QString> manualBackendAuthToken;
    InferenceSource inferenceSource = InferenceSource::embedded;
    std::optional<QString> embeddedModelRepo;
    std::optional<QString> lastProjectPath; // key "_lastProjectPath"

    bool operator==(const AppSettings&) const = default;

    // The settings file's JSON: one compact object, "/" escaped as "\/", absent optional fields
    // left out (never null), and never the access token.
    QByteArray toFileJson() const;

    // Reads the settings file's JSON. None unless every required member is present with its type
    // and the enumerations hold one of their raw values; optional members may be missing or null.
    // A token still held by an older file is read into manualBackendAuthToken.
    static std::optional<AppSettings> fromFileJson(const QByteArray& json);
};

QString diffStyleText(AppSettings::DiffStyle style);
std::optional<AppSettings::DiffStyle> diffStyleFromText(QStringView text);
QString inferenceSourceText(AppSettings::InferenceSource source);
std::optional<AppSettings::InferenceSource> inferenceSourceFromText(QStringView text);

} // namespace qm
