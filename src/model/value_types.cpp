/*
 * Gives three enumerations their text forms, and creates and names discovered backends. Each
 * enumeration has one table that serves both directions, so a text written from a table row is
 * read back as the same case.
 */
#include "model/model_info.h"
#include "model/tool_types.h"
#include "model/workspace_types.h"

#include <array>
#include <utility>

namespace qm {

namespace {

// Exact, case-sensitive lookup of a raw value in a table of (case, raw value) pairs.
template<class Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<std::pair<Enum, const char*>, N>& table, QStringView text)
{
    for (const auto& [value, raw] : table) {
        if (text == QLatin1String(raw))
            return value;
    }
    return std::nullopt;
}

// A value without a row gives a null string, which no row reads back, so a new case needs its row
// in the table.
template<class Enum, std::size_t N>
QString toRaw(const std::array<std::pair<Enum, const char*>, N>& table, Enum value)
{
    for (const auto& [candidate, raw] : table) {
        if (candidate == value)
            return QString::fromLatin1(raw);
    }
    return {};
}

// The size must match the rows: too small does not compile, while too large leaves a zeroed pair
// without text at the end and no error.
constexpr std::array<std::pair<RiskLevel, const char*>, 4> kRiskLevels{{
    {RiskLevel::read, "read"},
    {RiskLevel::write, "write"},
    {RiskLevel::execute, "execute"},
    {RiskLevel::destructive, "destructive"},
}};

constexpr std::array<std::pair<ModelCapability, const char*>, 5> kCapabilities{{
    {ModelCapability::chat, "chat"},
    {ModelCapability::tools, "tools"},
    {ModelCapability::vision, "vision"},
    {ModelCapability::reasoning, "reasoning"},
    {ModelCapability::embedding, "embedding"},
}};

constexpr std::array<std::pair<GitStatus, const char*>, 4> kGitStatuses{{
    {GitStatus::modified, "M"},
    {GitStatus::added, "A"},
    {GitStatus::deleted, "D"},
    {GitStatus::untracked, "?"},
}};

} // namespace

QString riskLevelText(RiskLevel level) { return toRaw(kRiskLevels, level); }
std::optional<RiskLevel> riskLevelFromText(QStringView text) { return fromRaw(kRiskLevels, text); }

QString modelCapabilityText(ModelCapability capability) { return toRaw(kCapabilities, capability); }
std::optional<ModelCapability> modelCapabilityFromText(QStringView text) { return fromRaw(kCapabilities, text); }

QString gitStatusText(GitStatus status) { return toRaw(kGitStatuses, status); }
std::optional<GitStatus> gitStatusFromText(QStringView text) { return fromRaw(kGitStatuses, text); }

// Each call draws a new random id, so two finds of the same host and port differ in id;
// derivedBackendID() is what they share.
DiscoveredBackend DiscoveredBackend::make(Kind kind, const QString& host, int port, bool isLoopback)
{
    return DiscoveredBackend{QUuid::createUuid(), kind, host, port, isLoopback};
}

QString DiscoveredBackend::derivedBackendID() const
{
    // Every kind other than ollama takes the "serve-" prefix. Kind ollama on host "box" with port
    // 8080 gives "ollama-box-8080"; the random id and isLoopback play no part.
    const QString prefix = kind == Kind::ollama ? QStringLiteral("ollama-") : QStringLiteral("serve-");
    return prefix + host + QLatin1Char('-') + QString::number(port);
}

} // namespace qm
