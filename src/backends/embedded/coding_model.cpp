/*
 * Holds the built-in list of on-device models, with the lookups and JSON forms that go with it.
 * makeCatalog() builds the entries through entry(), catalog() keeps the one list, and
 * recommended() and find() walk it from the top, so the order of entries matters. modelTierText()
 * is the one table of tier names: writing uses it directly, and modelTierFromText() reads by
 * comparing against it.
 */
#include "backends/embedded/coding_model.h"

#include "model/value_json.h"

namespace qm {

namespace {

// Being 64-bit, it widens the products below: 30 * kBillion is 30,000,000,000, which a 32-bit int
// cannot hold.
constexpr std::int64_t kBillion = 1000000000LL;

const QString kQwenPublisher = QStringLiteral("Qwen / mlx-community");
const QString kGooglePublisher = QStringLiteral("Google / mlx-community");

// Quantization and format are the same for the whole catalog, so they are set here and not passed;
// an entry in another format needs a new parameter. The repo text becomes the entry's id(), so it
// must be unique: find() would never reach a second entry with the same one.
CodingModel entry(const char* displayName, const char* family, const QString& publisher, std::int64_t parameters,
                  std::int64_t downloadBytes, std::int64_t contextLength, const char* repo, QList<QString> tags,
                  QList<ModelCapability> capabilities, const QString& blurb, ModelTier tier)
{
    ModelInfo info;
    info.displayName = QString::fromUtf8(displayName);
    info.family = QString::fromUtf8(family);
    info.publisher = publisher;
    info.parameterCount = parameters;
    info.downloadSizeBytes = downloadBytes;
    info.contextLength = contextLength;
    info.quantization = QStringLiteral("4bit");
    info.format = QStringLiteral("mlx");
    info.huggingFaceRepo = QString::fromUtf8(repo);
    info.tags = std::move(tags);
    info.blurb = blurb;
    info.capabilities = std::move(capabilities);
    return CodingModel{std::move(info), tier};
}

// Order decides the recommendation: recommendedOf() takes the first primary entry, now Qwen3-Coder
// 30B-A3B. A primary entry put above it would become the recommended model. Sizes that are not
// whole billions, such as 18500000000, are written out because kBillion is multiplied by whole
// numbers.
QList<CodingModel> makeCatalog()
{
    using C = ModelCapability;
    const QList<C> chatTools{C::chat, C::tools};
    const QList<C> chatToolsVision{C::chat, C::tools, C::vision};
    return {
        entry("Qwen3-Coder 30B-A3B (MoE)", "qwen3moe", kQwenPublisher, 30 * kBillion, 17 * kBillion, 32768,
              "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit", {"code", "tools", "moe"}, chatTools,
              QString::fromUtf8("Recommended. Coding-optimised Qwen3 sparse MoE (~3B active, Apache 2.0). Fast for its "
                                "size and proven on the embedded engine; ~17GB, fits a 32GB computer."),
              ModelTier::primary),
        entry("Qwen2.5-Coder 32B", "qwen", kQwenPublisher, 32 * kBillion, 18500000000LL, 32768,
              "mlx-community/Qwen2.5-Coder-32B-Instruct-4bit", {"code", "tools"}, chatTools,
              QStringLiteral("Top dense local coder. Best for multi-file refactors."), ModelTier::primary),
        entry("Qwen3 30B-A3B (MoE)", "qwen3moe", kQwenPublisher, 30 * kBillion, 17 * kBillion, 32768,
              "mlx-community/Qwen3-30B-A3B-4bit", {"code", "tools", "moe"}, {C::chat, C::tools, C::reasoning},
              QString::fromUtf8("General sparse MoE \u2014 fast for its size, in Serve's catalog too. Proven on the "
                                "embedded engine."),
              ModelTier::primary),
        entry("Gemma 4 31B", "gemma4", kGooglePublisher, 31 * kBillion, 18 * kBillion, 131072,
              "mlx-community/gemma-4-31b-it-4bit", {"code", "chat", "vision"}, chatToolsVision,
              QString::fromUtf8("Gemma 4 31B dense \u2014 multimodal (text+image), 128K context, strong reasoning. "
                                "~18GB, 32GB computer. \u26A0\uFE0E Verify embedded load on device."),
              ModelTier::primary),
        entry("Gemma 4 26B-A4B (MoE)", "gemma4", kGooglePublisher, 26 * kBillion, 15 * kBillion, 131072,
              "mlx-community/gemma-4-26B-A4B-it-OptiQ-4bit", {"code", "chat", "vision", "moe"}, chatToolsVision,
              QString::fromUtf8("Gemma 4 26B sparse MoE (~4B active) \u2014 multimodal, 128K context. OptiQ mixed "
                                "4/8-bit; ~15GB. \u26A0\uFE0E Verify embedded load on device."),
              ModelTier::primary),
        entry("Qwen2.5-VL 7B", "qwen2_5_vl", kQwenPublisher, 7 * kBillion, 6 * kBillion, 32768,
              "mlx-community/Qwen2.5-VL-7B-Instruct-4bit", {"code", "vision", "tools"}, chatToolsVision,
              QStringLiteral("Vision + code. Reads screenshots, UI renders, and error images \u2014 paste a screenshot "
                             "and ask what's wrong. ~6GB; fits 16GB+ computers."),
              ModelTier::balanced),
        entry("Qwen2.5-Coder 14B", "qwen", kQwenPublisher, 14 * kBillion, 8200000000LL, 32768,
              "mlx-community/Qwen2.5-Coder-14B-Instruct-4bit", {"code", "tools"}, chatTools,
              QStringLiteral("Reliable everyday coder. Well-tested, proven on the embedded engine."),
              ModelTier::balanced),
        entry("Qwen2.5-VL 3B", "qwen2_5_vl", kQwenPublisher, 3 * kBillion, 3 * kBillion, 32768,
              "mlx-community/Qwen2.5-VL-3B-Instruct-4bit", {"code", "vision", "tools"}, chatToolsVision,
              QStringLiteral("Light vision + code. Reads screenshots and error images; ~3GB, fits 8GB+ computers. Best "
                             "first target for testing the vision pipeline."),
              ModelTier::fast),
        entry("Qwen2.5-Coder 7B", "qwen", kQwenPublisher, 7 * kBillion, 4300000000LL, 32768,
              "mlx-community/Qwen2.5-Coder-7B-Instruct-4bit", {"code", "tools"}, chatTools,
              QStringLiteral("Well-tested fast coder. Reliable fallback on 8 GB computers."), ModelTier::fast),
    };
}

} // namespace

QString modelTierText(ModelTier tier)
{
    switch (tier) {
    case ModelTier::primary: return QStringLiteral("primary");
    case ModelTier::balanced: return QStringLiteral("balanced");
    case ModelTier::fast: return QStringLiteral("fast");
    case ModelTier::ultra: return QStringLiteral("ultra");
    }
    // Reached only by a value outside the enumerators, which gives a null string.
    return {};
}

// Must name every tier, because modelTierFromText() tries only these. A tier left out could still
// be written as JSON but not read back. No catalog entry has the tier ultra, yet it is listed for
// this reason.
QList<ModelTier> allModelTiers()
{
    return {ModelTier::primary, ModelTier::balanced, ModelTier::fast, ModelTier::ultra};
}

// The match is exact and case-sensitive: "fast" gives ModelTier::fast, while "Fast" or an empty
// text gives nullopt.
std::optional<ModelTier> modelTierFromText(QStringView text)
{
    for (const ModelTier tier : allModelTiers()) {
        if (text == modelTierText(tier))
            return tier;
    }
    return std::nullopt;
}

// Built on the first call; later calls return a reference to the same list, so nothing is copied.
const QList<CodingModel>& CodingModel::catalog()
{
    static const QList<CodingModel> entries = makeCatalog(); // thread-safe one-time initialisation
    return entries;
}

// Takes tiers in list order: fast, primary A, primary B gives A, and balanced, fast gives the
// balanced entry. The list must not be empty, since first() has nothing to return then. The result
// is a copy, independent of the list.
CodingModel CodingModel::recommendedOf(const QList<CodingModel>& entries)
{
    for (const CodingModel& model : entries) {
        if (model.tier == ModelTier::primary)
            return model;
    }
    return entries.first();
}

CodingModel CodingModel::recommended()
{
    return recommendedOf(catalog());
}

// Compares the whole id exactly, including the part before the slash, and returns a copy of the
// entry.
std::optional<CodingModel> CodingModel::find(const QString& repositoryId)
{
    for (const CodingModel& model : catalog()) {
        if (model.id() == repositoryId)
            return model;
    }
    return std::nullopt;
}

Json toJson(ModelTier tier)
{
    return qStringToJson(modelTierText(tier));
}

// Reads through modelTierFromText(), so the same exact spelling is required in JSON.
ModelTier modelTierFromJson(const Json& value, const QStringList& codingPath)
{
    return enumFromJson(value, codingPath, "ModelTier", &modelTierFromText);
}

Json toJson(const CodingModel& model)
{
    Json object = Json::object();
    object["info"] = toJson(model.info);
    object["tier"] = toJson(model.tier);
    return object;
}

CodingModel codingModelFromJson(const Json& value, const QStringList& codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    // Braces evaluate left to right, so info is read before tier; when both are bad, the error is
    // the one for info. pathOf() gives each nested read the path of its own key.
    return CodingModel{modelInfoFromJson(reader.value("info"), reader.pathOf("info")),
                       modelTierFromJson(reader.value("tier"), reader.pathOf("tier"))};
}

} // namespace qm
