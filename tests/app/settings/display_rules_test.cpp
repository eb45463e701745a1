#include "app/settings/byte_count_text.h"
#include "app/settings/catalog_sections.h"
#include "app/settings/memory_budget.h"
#include "app/settings/settings_display.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm {
namespace {

constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

TEST(MemoryBudget, FollowsTheRuleOnKnownMachines)
{
    struct Case {
        std::int64_t physical;
        std::int64_t usable;
    };
    const Case cases[] = {
        {16 * GiB, 9663676416},  // physical less 7 GiB
        {8 * GiB, 4294967296},   // half wins below 14 GiB
        {14 * GiB, 7 * GiB},     // both rules meet
        {64 * GiB, 57 * GiB},
        {3, 1},                  // odd byte counts halve with integer division
        {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ((MemoryBudget{c.physical}.usable()), c.usable) << c.physical;
}

TEST(MemoryBudget, NeedAndFitAtTheEdges)
{
    struct Case {
        std::int64_t physical;
        std::int64_t downloadSize;
        std::int64_t need;
        bool fits;
    };
    const Case cases[] = {
        {16 * GiB, 7000000000, 9100000000, true},
        {16 * GiB, 8000000000, 10400000000, false},
        // usable 9,663,676,416 exactly equal to the need fits; one byte more does not
        {16 * GiB, 7433597243, 9663676415, true},
        {16 * GiB, 7433597244, 9663676417, false},
        {8 * GiB, 3000000000, 3900000000, true},
        {8 * GiB, 4300000000, 5590000000, false},
        {0, 0, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MemoryBudget::need(c.downloadSize), c.need) << c.downloadSize;
        EXPECT_EQ((MemoryBudget{c.physical}.fits(c.downloadSize)), c.fits) << c.physical << " " << c.downloadSize;
    }
}

TEST(MemoryBudget, ReadsThisMachinesMemory)
{
    // The machine has some memory, and whole pages of it.
    const MemoryBudget here = MemoryBudget::ofThisMachine();
    EXPECT_GT(here.physical, 64LL * 1024 * 1024);
    EXPECT_EQ(here.physical % 4096, 0);
}

TEST(ByteCountText, ScalesByStyle)
{
    struct Case {
        std::int64_t bytes;
        ByteCountStyle style;
        const char* text;
    };
    using S = ByteCountStyle;
    const Case cases[] = {
        {0, S::file, "Zero KB"},
        {1, S::file, "1 byte"},
        {999, S::file, "999 bytes"},
        {999, S::memory, "999 bytes"},
        {1000, S::file, "1 KB"},
        {1000, S::memory, "1 KB"},
        {1499, S::file, "1 KB"},
        {1500, S::file, "2 KB"},
        {999499, S::file, "999 KB"},
        {999500, S::file, "1 MB"},          // rounds up into the next unit
        {1500000, S::file, "1.5 MB"},
        {8000000000, S::file, "8 GB"},
        {8200000000, S::file, "8.2 GB"},
        {18500000000, S::file, "18.5 GB"},
        {4300000000, S::file, "4.3 GB"},
        {1234567890, S::file, "1.23 GB"},
        {17 * GiB, S::memory, "17 GB"},
        {16 * GiB, S::memory, "16 GB"},
        {9663676416, S::memory, "9 GB"},
        {10400000000, S::memory, "9.69 GB"},
        {1024 * 1024, S::memory, "1 MB"},
        {1000LL * 1000 * 1000 * 1000, S::file, "1 TB"},
        {-1500000, S::file, "-1.5 MB"},
        {std::numeric_limits<std::int64_t>::max(), S::file, "9.22 EB"},
        {std::numeric_limits<std::int64_t>::min(), S::memory, "-8 EB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(byteCountText(c.bytes, c.style), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(WarningThresholdText, TruncatesTheHundredfold)
{
    struct Case {
        double threshold;
        const char* text;
    };
    const Case cases[] = {
        {0.7, "70%"},
        {0.85, "85%"},
        {0.29, "28%"}, // 0.29 * 100 is just below 29
        {0.0, "0%"},
        {1.0, "100%"},
        {-0.015, "-1%"}, // toward zero, not down
        {std::numeric_limits<double>::quiet_NaN(), "\u2013"},
        {std::numeric_limits<double>::infinity(), "\u2013"},
        {1e300, "\u2013"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(warningThresholdText(c.threshold), QString::fromUtf8(c.text)) << c.threshold;
}

ModelInfo info(const char* repo, const char* name)
{
    ModelInfo model;
    model.huggingFaceRepo = QString::fromUtf8(repo);
    model.displayName = QString::fromUtf8(name);
    return model;
}

TEST(CurrentlyUsingText, NamesTheSource)
{
    using Source = AppSettings::InferenceSource;
    const QList<ModelInfo> available{info("a/one", "One"), info("a/two", "Two")};
    struct Case {
        const char* name;
        Source source;
        std::optional<QString> backend;
        std::optional<QString> modelID;
        const char* text;
    };
    const Case cases[] = {
        {"server with a backend", Source::network, QStringLiteral("LM Studio"), QStringLiteral("a/one"), "LM Studio"},
        {"server without a backend", Source::network, std::nullopt, std::nullopt, "Model server"},
        {"on device, no model id", Source::embedded, QStringLiteral("On-device (CPU)"), std::nullopt, "On this computer"},
        {"on device, id not available", Source::embedded, std::nullopt, QStringLiteral("a/gone"), "On this computer"},
        {"on device, matching model", Source::embedded, std::nullopt, QStringLiteral("a/two"),
         "On this computer \u00B7 Two"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(currentlyUsingText(c.source, c.backend, c.modelID, available), QString::fromUtf8(c.text)) << c.name;
}

CodingModel entry(const char* repo, ModelTier tier)
{
    return CodingModel{info(repo, repo), tier};
}

QStringList headings(const QList<CatalogSection>& sections)
{
    QStringList out;
    for (const CatalogSection& section : sections)
        out.append(section.heading);
    return out;
}

TEST(CatalogSections, HeadingsOnlyForTiersWithEntries)
{
    EXPECT_EQ(headings(catalogSections(CodingModel::catalog())),
              (QStringList{"Primary", "Balanced", "Fast"}));

    // Catalog order inside a tier, tier order across the list, whatever order the catalog has.
    const QList<CodingModel> mixed{entry("u/1", ModelTier::ultra), entry("f/1", ModelTier::fast),
                                   entry("u/2", ModelTier::ultra), entry("p/1", ModelTier::primary)};
    const QList<CatalogSection> sections = catalogSections(mixed);
    ASSERT_EQ(headings(sections), (QStringList{"Primary", "Fast", "Ultra"}));
    EXPECT_EQ(sections[2].models.size(), 2);
    EXPECT_EQ(sections[2].models[0].id(), "u/1");
    EXPECT_EQ(sections[2].models[1].id(), "u/2");

    EXPECT_TRUE(catalogSections({}).isEmpty());
}

} // namespace
} // namespace qm
