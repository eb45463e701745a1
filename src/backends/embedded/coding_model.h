#pragma once

#include "model/json_read.h"
#include "model/model_info.h"

#include <QList>
#include <QString>

#include <optional>

namespace qm {

// The group a catalog entry belongs to. Raw values are the case names.
enum class ModelTier { primary, balanced, fast, ultra };

QString modelTierText(ModelTier tier);
std::optional<ModelTier> modelTierFromText(QStringView text);
QList<ModelTier> allModelTiers();

// One entry of the built-in catalog of on-device coding models. Its identity is the
// repository id of its info.
struct CodingModel {
    ModelInfo info;
    ModelTier tier = ModelTier::primary;

    const QString& id() const { return info.huggingFaceRepo; }

    // The nine built-in entries, made once per process (thread-safe) and read-only afterwards.
    static const QList<CodingModel>& catalog();
    // The first primary entry of the catalog; the first entry when none is primary.
    static CodingModel recommended();
    // The same rule over any non-empty list.
    static CodingModel recommendedOf(const QList<CodingModel>& entries);
    // The catalog entry with this repository id, if any.
    static std::optional<CodingModel> find(const QString& repositoryId);
};

// The JSON forms: a tier is its raw value as a JSON string (any other string fails to read); an
// entry is {"info": the ModelInfo object, "tier": the tier}, both keys required. No file or wire
// format uses them. Reading throws JsonDecodeError.
Json toJson(ModelTier tier);
ModelTier modelTierFromJson(const Json& value, const QStringList& codingPath = {});
Json toJson(const CodingModel& model);
CodingModel codingModelFromJson(const Json& value, const QStringList& codingPath = {});

} // namespace qm
