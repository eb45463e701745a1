#pragma once

#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace qm {

enum class ModelCapability { chat, tools, vision, reasoning, embedding };

QString modelCapabilityText(ModelCapability capability);
std::optional<ModelCapability> modelCapabilityFromText(QStringView text);

// The description of one model, from the catalog or from a server's model list.
// Its identity, and the model id used everywhere, is `huggingFaceRepo`.
struct ModelInfo {
    QString displayName;
    QString family;
    QString publisher;
    std::int64_t parameterCount = 0;
    std::int64_t downloadSizeBytes = 0;
    std::int64_t contextLength = 0;
    QString quantization;
    QString format;
    QString huggingFaceRepo;
    QList<QString> tags;
    QString blurb;
    QList<ModelCapability> capabilities;

    const QString& id() const { return huggingFaceRepo; }
    bool supportsVision() const { return capabilities.contains(ModelCapability::vision); }

    bool operator==(const ModelInfo&) const = default;
};

// One model server that discovery found or that the user entered. No equality: discovery tells
// servers apart by host and port.
struct DiscoveredBackend {
    enum class Kind { sablewrenServe, ollama, lmStudio, manual };

    QUuid id;
    Kind kind = Kind::manual;
    QString host;
    int port = 0;
    bool isLoopback = false;

    // A new value with a fresh random id.
    static DiscoveredBackend make(Kind kind, const QString& host, int port, bool isLoopback);

    // The id of the backend made from this server: "ollama-" or "serve-", host, "-", port.
    QString derivedBackendID() const;
};

} // namespace qm
