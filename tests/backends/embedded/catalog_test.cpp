/*
 * Pins down the embedded model catalog: its entries and their order, the value of each published
 * field, its JSON form, and the rules for choosing a recommended model and for reading tiers. The
 * expected values are written out here a second time, so an edit to the catalog has to be repeated
 * in these tables. Catalog entries are compared by index throughout, which makes their order part
 * of what is tested. Each test reads the catalog afresh and keeps no state for the others.
 */
#include "backends/embedded/coding_model.h"

#include <gtest/gtest.h>

#include <QSet>

#include <cstdint>
#include <functional>
#include <iterator>

namespace qm {
namespace {

// The ids are compared position by position, so swapping two entries fails just as a wrong id
// does. The checks after the loop are spot checks on single fields; the table in the next test
// covers the rest.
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
    // Has to be an assertion that stops the test: the loop indexes expectedIds by catalog
    // position, and a longer catalog would run past its end.
    ASSERT_EQ(catalog.size(), expectedIds.size());
    for (int i = 0; i < catalog.size(); ++i) {
        EXPECT_EQ(catalog[i].id(), expectedIds[i]);
        EXPECT_EQ(catalog[i].info.quantization, "4bit");
        EXPECT_EQ(catalog[i].info.format, "mlx");
        // Ultra is a valid tier, but no catalog entry uses it, which is why the JSON and tier
        // tests have to cover it separately.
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

// Every field of every entry, as the catalog publishes them (the blurbs as shown on this platform).
TEST(CatalogTest, EveryFieldOfEveryEntry)
{
    using C = ModelCapability;
    // One expected entry in plain literals. The quantization and format are not columns, because
    // they are the same for all rows and are filled in when the expected ModelInfo is built.
    struct Row {
        const char* displayName;
        const char* family;
        const char* publisher;
        std::int64_t parameters;
        std::int64_t downloadBytes;
        std::int64_t contextLength;
        const char* repo;
        QList<QString> tags;
        QList<C> capabilities;
        const char* blurb; // UTF-8
        ModelTier tier;
    };
    const char* qwen = "Qwen / mlx-community";
    const char* google = "Google / mlx-community";
    const Row rows[] = {
        {"Qwen3-Coder 30B-A3B (MoE)", "qwen3moe", qwen, 30000000000, 17000000000, 32768,
         "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit", {"code", "tools", "moe"}, {C::chat, C::tools},
         "Recommended. Coding-optimised Qwen3 sparse MoE (~3B active, Apache 2.0). Fast for its size and proven on the "
         "embedded engine; ~17GB, fits a 32GB computer.",
         ModelTier::primary},
        {"Qwen2.5-Coder 32B", "qwen", qwen, 32000000000, 18500000000, 32768, "mlx-community/Qwen2.5-Coder-32B-Instruct-4bit",
         {"code", "tools"}, {C::chat, C::tools}, "Top dense local coder. Best for multi-file refactors.", ModelTier::primary},
        {"Qwen3 30B-A3B (MoE)", "qwen3moe", qwen, 30000000000, 17000000000, 32768, "mlx-community/Qwen3-30B-A3B-4bit",
         {"code", "tools", "moe"}, {C::chat, C::tools, C::reasoning},
         "General sparse MoE \xe2\x80\x94 fast for its size, in Serve's catalog too. Proven on the embedded engine.",
         ModelTier::primary},
        {"Gemma 4 31B", "gemma4", google, 31000000000, 18000000000, 131072, "mlx-community/gemma-4-31b-it-4bit",
         {"code", "chat", "vision"}, {C::chat, C::tools, C::vision},
         "Gemma 4 31B dense \xe2\x80\x94 multimodal (text+image), 128K context, strong reasoning. ~18GB, 32GB computer. "
         "\xe2\x9a\xa0\xef\xb8\x8e Verify embedded load on device.",
         ModelTier::primary},
        {"Gemma 4 26B-A4B (MoE)", "gemma4", google, 26000000000, 15000000000, 131072,
         "mlx-community/gemma-4-26B-A4B-it-OptiQ-4bit", {"code", "chat", "vision", "moe"}, {C::chat, C::tools, C::vision},
         "Gemma 4 26B sparse MoE (~4B active) \xe2\x80\x94 multimodal, 128K context. OptiQ mixed 4/8-bit; ~15GB. "
         "\xe2\x9a\xa0\xef\xb8\x8e Verify embedded load on device.",
         ModelTier::primary},
        {"Qwen2.5-VL 7B", "qwen2_5_vl", qwen, 7000000000, 6000000000, 32768, "mlx-community/Qwen2.5-VL-7B-Instruct-4bit",
         {"code", "vision", "tools"}, {C::chat, C::tools, C::vision},
         "Vision + code. Reads screenshots, UI renders, and error images \xe2\x80\x94 paste a screenshot and ask what's "
         "wrong. ~6GB; fits 16GB+ computers.",
         ModelTier::balanced},
        {"Qwen2.5-Coder 14B", "qwen", qwen, 14000000000, 8200000000, 32768, "mlx-community/Qwen2.5-Coder-14B-Instruct-4bit",
         {"code", "tools"}, {C::chat, C::tools}, "Reliable everyday coder. Well-tested, proven on the embedded engine.",
         ModelTier::balanced},
        {"Qwen2.5-VL 3B", "qwen2_5_vl", qwen, 3000000000, 3000000000, 32768, "mlx-community/Qwen2.5-VL-3B-Instruct-4bit",
         {"code", "vision", "tools"}, {C::chat, C::tools, C::vision},
         "Light vision + code. Reads screenshots and error images; ~3GB, fits 8GB+ computers. Best first target for "
         "testing the vision pipeline.",
         ModelTier::fast},
        {"Qwen2.5-Coder 7B", "qwen", qwen, 7000000000, 4300000000, 32768, "mlx-community/Qwen2.5-Coder-7B-Instruct-4bit",
         {"code", "tools"}, {C::chat, C::tools}, "Well-tested fast coder. Reliable fallback on 8 GB computers.",
         ModelTier::fast},
    };
    const QList<CodingModel>& catalog = CodingModel::catalog();
    ASSERT_EQ(std::size_t(catalog.size()), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        // Adds the repo to each failure below, since an index alone would not say which model is
        // wrong.
        SCOPED_TRACE(row.repo);
        ModelInfo expected;
        expected.displayName = row.displayName;
        expected.family = row.family;
        expected.publisher = row.publisher;
        expected.parameterCount = row.parameters;
        expected.downloadSizeBytes = row.downloadBytes;
        expected.contextLength = row.contextLength;
        expected.quantization = "4bit";
        expected.format = "mlx";
        expected.huggingFaceRepo = row.repo;
        expected.tags = row.tags;
        // The byte escapes in the table are UTF-8, so several of them form one character:
        // \xe2\x80\x94 turns into the single QChar 0x2014.
        expected.blurb = QString::fromUtf8(row.blurb);
        expected.capabilities = row.capabilities;
        // The info is compared as one value, so a field that the comparison covers but the lines
        // above leave unset must have its default in the catalog too. This makes a newly added
        // field show up here once an entry fills it.
        EXPECT_EQ(catalog[qsizetype(i)].info, expected);
        EXPECT_EQ(catalog[qsizetype(i)].info.blurb.toStdString(), std::string(row.blurb)); // readable on failure
        EXPECT_EQ(catalog[qsizetype(i)].tier, row.tier);
    }
}

// Checks the JSON form in both directions, then the errors for entries that cannot be read. The
// second half matters because a caller locates bad data by the coding path in the error.
TEST(CatalogTest, JsonFormsRoundTrip)
{
    // Runs parallel to the catalog: entries 0 to 4 are primary, 5 and 6 balanced, 7 and 8 fast. A
    // new catalog entry needs its text here as well, since the loop below goes by the size of the
    // catalog.
    const char* tierTexts[] = {"primary", "primary", "primary", "primary", "primary",
                               "balanced", "balanced", "fast", "fast"};
    for (qsizetype i = 0; i < CodingModel::catalog().size(); ++i) {
        const CodingModel& entry = CodingModel::catalog()[i];
        const Json json = toJson(entry);
        // Exactly the two keys tier and info; an extra key in the written form is a failure too.
        EXPECT_EQ(json.size(), 2u);
        EXPECT_EQ(json.at("tier"), tierTexts[i]);
        EXPECT_EQ(json.at("info").at("huggingFaceRepo"), entry.id().toStdString());
        // Goes through dumped text and a new parse rather than handing the Json object straight
        // back, so values that change when written out, such as non-ASCII blurbs or large byte
        // counts, would be noticed.
        const CodingModel back = codingModelFromJson(parseJson(dumpJson(json)));
        EXPECT_EQ(back.info, entry.info);
        EXPECT_EQ(back.tier, entry.tier);
    }
    EXPECT_EQ(toJson(ModelTier::ultra), "ultra");
    EXPECT_EQ(modelTierFromJson("ultra"), ModelTier::ultra);

    Json entry = toJson(CodingModel::recommended());
    // One way to damage a valid entry, with the path the decoding error has to name. A missing key
    // is reported at the object that lacks it, so a missing tier gives an empty path and a missing
    // blurb gives info. A value that is present but wrong is reported at its own key, as with
    // tier.
    struct Broken {
        const char* name;
        std::function<void(Json&)> change;
        QStringList path;
    };
    const Broken broken[] = {
        {"no tier", [](Json& j) { j.erase("tier"); }, {}},
        {"no info", [](Json& j) { j.erase("info"); }, {}},
        {"a tier in capitals", [](Json& j) { j["tier"] = "Primary"; }, {"tier"}},
        {"a tier that is not text", [](Json& j) { j["tier"] = 1; }, {"tier"}},
        {"info without a blurb", [](Json& j) { j["info"].erase("blurb"); }, {"info"}},
    };
    for (const Broken& b : broken) {
        // Each case starts from its own copy of the intact entry, so an error can come only from
        // the one change made.
        Json changed = entry;
        b.change(changed);
        try {
            codingModelFromJson(changed);
            // Reached only if decoding did not throw. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << b.name << " was read";
        } catch (const JsonDecodeError& error) {
            EXPECT_EQ(error.codingPath(), b.path) << b.name;
        }
    }
}

// Guards the characters that an encoding mistake would damage, and the wording for this platform.
TEST(CatalogTest, BlurbsKeepTheirSpecialCharactersAndNameNoMac)
{
    const QList<CodingModel>& catalog = CodingModel::catalog();
    EXPECT_TRUE(catalog[2].info.blurb.contains(QChar(0x2014)));
    // The warning sign is followed by variation selector 0xFE0E, which asks for its plain text
    // form instead of an emoji. Both have to survive, in this order.
    EXPECT_TRUE(catalog[3].info.blurb.contains(QString(QChar(0x26A0)) + QChar(0xFE0E)));
    EXPECT_EQ(catalog[0].info.blurb,
              "Recommended. Coding-optimised Qwen3 sparse MoE (~3B active, Apache 2.0). Fast for its size and proven on "
              "the embedded engine; ~17GB, fits a 32GB computer.");
    for (const CodingModel& model : catalog) {
        // The search is case-sensitive, so a word such as "machine" in a blurb would still be
        // accepted.
        EXPECT_FALSE(model.info.blurb.contains("Mac")) << model.id().toStdString();
        EXPECT_FALSE(model.info.blurb.contains("Apple")) << model.id().toStdString();
    }
}

TEST(CatalogTest, Recommended)
{
    EXPECT_EQ(CodingModel::recommended().id(), "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit");

    // From index 5 on there is no primary entry, so the choice falls back to the first of the
    // list, here the balanced Qwen2.5-VL 7B.
    QList<CodingModel> list = CodingModel::catalog().mid(5); // balanced, balanced, fast, fast
    EXPECT_EQ(CodingModel::recommendedOf(list).id(), list.first().id());
    // Now a primary entry stands behind four others and is still chosen: tier goes before
    // position.
    list.append(CodingModel::catalog()[3]); // a primary entry last
    EXPECT_EQ(CodingModel::recommendedOf(list).id(), "mlx-community/gemma-4-31b-it-4bit");
}

// Tier texts and model ids are matched exactly. "Primary" with a capital gives no tier, and an id
// in lower case finds no model, so callers must pass both on unchanged.
TEST(CatalogTest, Tiers)
{
    EXPECT_EQ(modelTierFromText(u"balanced"), ModelTier::balanced);
    EXPECT_EQ(modelTierFromText(u"Primary"), std::nullopt);
    // Four tiers although the catalog uses three, as ultra counts too. The loop then takes each
    // tier to text and back.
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
