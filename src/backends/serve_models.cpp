/*
 * Converts a decoded model listing into ModelInfo values, one for each entry, filling in what the
 * server left out. Everything goes through modelInfo(), which sets the defaults field by field.
 */
#include "backends/serve_models.h"

namespace qm {

namespace {

QString text(const std::optional<std::string>& value, const QString& fallback = {})
{
    // The fallback replaces an absent value only; an empty text the server did send is kept.
    return value ? QString::fromStdString(*value) : fallback;
}

ModelInfo modelInfo(const wire::ServeModel& model)
{
    const QString id = QString::fromStdString(model.id);
    ModelInfo info;
    info.displayName = text(model.displayName, id);
    info.family = text(model.family);
    info.publisher = text(model.publisher);
    // After this, 0 can mean either that the server sent no count or that it sent 0.
    info.parameterCount = model.parameterCount.value_or(0);
    info.downloadSizeBytes = model.downloadSizeBytes.value_or(0);
    info.contextLength = model.contextLength.value_or(8192);
    info.quantization = text(model.quantization);
    info.format = text(model.format);
    info.huggingFaceRepo = text(model.huggingFaceRepo, id);
    for (const std::string& tag : model.tags.value_or(std::vector<std::string>{}))
        info.tags.append(QString::fromStdString(tag));
    info.blurb = text(model.blurb);
    // Only an absent list brings the chat default. A list that is present but empty, or holds only
    // unknown names, adds nothing.
    if (model.capabilities) {
        for (const std::string& name : *model.capabilities) {
            if (const auto capability = modelCapabilityFromText(QString::fromStdString(name)))
                info.capabilities.append(*capability);
        }
    } else {
        info.capabilities = {ModelCapability::chat};
    }
    return info;
}

} // namespace

QList<ModelInfo> modelInfos(const wire::ModelsResponse& response)
{
    QList<ModelInfo> infos;
    infos.reserve(static_cast<qsizetype>(response.data.size()));
    for (const wire::ServeModel& model : response.data)
        infos.append(modelInfo(model));
    return infos;
}

} // namespace qm
