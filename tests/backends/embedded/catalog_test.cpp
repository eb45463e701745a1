#include "backends/embedded/coding_model.h"

#include <gtest/gtest.h>

#include <QSet>

namespace qm {
namespace {

TEST(CatalogTest, NineEntriesInOrderWithExactIds)
{
    const QList<CodingModel>& catalog = CodingModel::catalog();
    const QStringList expectedIds = {
        "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit", "mlx-community/Qwen2.5-Coder-32B-Instruct-4bit",
        "mlx-community/Qwen3-30B-A3B-4bit",                "mlx-community/gemma-4-31b-it-4bit",
        "mlx-community/gemma-4-26B-A4B-it-OptiQ-4bit",     "mlx-community/Qwen2.5-VL-7B-Instruct-4bit",
        "mlx-community/Qwen2.5-Coder-14B-Instruct-4bit",   "mlx-community/Qwen2.5-VL-3B-Instruct-4bit",
        "mlx-community/Qwen2.5-Coder-7B-Instruct-4bit",
    };
    ASSERT_EQ(catalog.size(), expectedIds.size());
    for (int i = 0; i < catalog.size(); ++i) {
        EXPECT_EQ(catalog[i].id(), expectedIds[i]);
        EXPECT_EQ(catalog[i].info.quantization, "4bit");
        EXPECT_EQ(catalog[i].info.format, "mlx");
        EXPECT_NE(catalog[i].tier, ModelTier::ultra);
    }
    EXPECT_EQ(catalog[1].info.downloadSizeBytes, 18500000000LL);
    EXPECT_EQ(catalog[3].info.contextLength, 131072);
    EXPECT_EQ(catalog[3].info.publisher, "Google / mlx-community");
    EXPECT_EQ(catalog[8].info.publisher, "Qwen / mlx-community");
    EXPECT_EQ(catalog[2].info.capabilities,
              (QList<ModelCapability>{ModelCapability::chat, ModelCapability::tools, ModelCapability::reasoning}));
    EXPECT_TRUE(catalog[5].info.supportsVision());
    EXPECT_EQ(catalog[4].info.tags, (QList<QString>{"code", "chat", "vision", "moe"}));
}

TEST(CatalogTest, BlurbsKeepTheirSpecialCharactersAndNameNoMac)
{
    const QList<CodingModel>& catalog = CodingModel::catalog();
    EXPECT_TRUE(catalog[2].info.blurb.contains(QChar(0x2014)));
    EXPECT_TRUE(catalog[3].info.blurb.contains(QString(QChar(0x26A0)) + QChar(0xFE0E)));
    EXPECT_EQ(catalog[0].info.blurb,
              "Recommended. Coding-optimised Qwen3 sparse MoE (~3B active, Apache 2.0). Fast for its size and proven on "
              "the embedded engine; ~17GB, fits a 32GB computer.");
    for (const CodingModel& model : catalog) {
        EXPECT_FALSE(model.info.blurb.contains("Mac")) << model.id().toStdString();
        EXPECT_FALSE(model.info.blurb.contains("Apple")) << model.id().toStdString();
    }
}

TEST(CatalogTest, Recommended)
{
    EXPECT_EQ(CodingModel::recommended().id(), "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit");

    QList<CodingModel> list = CodingModel::catalog().mid(5); // balanced, balanced, fast, fast
    EXPECT_EQ(CodingModel::recommendedOf(list).id(), list.first().id());
    list.append(CodingModel::catalog()[3]); // a primary entry last
    EXPECT_EQ(CodingModel::recommendedOf(list).id(), "mlx-community/gemma-4-31b-it-4bit");
}

TEST(CatalogTest, Tiers)
{
    EXPECT_EQ(modelTierFromText(u"balanced"), ModelTier::balanced);
    EXPECT_EQ(modelTierFromText(u"Primary"), std::nullopt);
    EXPECT_EQ(allModelTiers().size(), 4);
    for (const ModelTier tier : allModelTiers())
        EXPECT_EQ(modelTierFromText(modelTierText(tier)), tier);
    // Entries 1 and 3 share family, size and count but are different models.
    EXPECT_NE(CodingModel::catalog()[0].id(), CodingModel::catalog()[2].id());
    EXPECT_EQ(CodingModel::find("mlx-community/Qwen3-30B-A3B-4bit")->info.displayName, "Qwen3 30B-A3B (MoE)");
    EXPECT_FALSE(CodingModel::find("mlx-community/qwen3-30b-a3b-4bit").has_value());
}

} // namespace
} // namespace qm
