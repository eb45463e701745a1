/*
 * Feeds tables of raw input to the two parsers that turn what page scripts send back into C++
 * values. A probe message must start with its tag and hold a JSON object whose kind and text are
 * strings, or it is rejected as a whole. A snapshot is treated more leniently: a field of the
 * wrong type, or a result that is no JSON object, falls back to default values.
 */
#include "tools/preview/page_scripts.h"

#include <gtest/gtest.h>

namespace qm::pagescripts {
namespace {

TEST(PageScriptsTest, ProbeMessages)
{
    struct Case {
        const char* name;
        QString message;
        std::optional<QString> kind;
        QString text;
    };
    // In the unicode case the raw string keeps the escape as six characters, so the JSON parser
    // must decode it, while the tick arrives as UTF-8 text.
    const std::vector<Case> cases = {
        {"error report", R"([qmProbe]{"kind":"error","text":"x 42"})", "error", "x 42"},
        {"other kinds pass through", R"([qmProbe]{"kind":"info","text":""})", "info", ""},
        {"unicode text", QString::fromUtf8(R"([qmProbe]{"kind":"warn","text":"\u00e9 ✓"})"), "warn",
         QString::fromUtf8("é ✓")},
        {"untagged console output", R"({"kind":"error","text":"x"})", std::nullopt, {}},
        {"tag in the middle", R"(a [qmProbe]{"kind":"error","text":"x"})", std::nullopt, {}},
        {"not JSON", "[qmProbe]{kind:error}", std::nullopt, {}},
        {"not an object", R"([qmProbe]["error","x"])", std::nullopt, {}},
        {"kind missing", R"([qmProbe]{"text":"x"})", std::nullopt, {}},
        {"text not a string", R"([qmProbe]{"kind":"error","text":42})", std::nullopt, {}},
        {"kind not a string", R"([qmProbe]{"kind":null,"text":"x"})", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        const auto parsed = parseProbeMessage(c.message);
        // Ends the test on a mismatch, so *c.kind below is read only where the case has a kind.
        ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->kind, *c.kind) << c.name;
            EXPECT_EQ(parsed->text, c.text) << c.name;
        }
    }
}

TEST(PageScriptsTest, Snapshots)
{
    struct Case {
        const char* name;
        QVariant result;
        QString text;
        bool canvas;
        int w;
        int h;
        std::optional<bool> blank;
    };
    // In the wrong-types case 1.5 is no integer, "2" is a string and 1 is no boolean, giving 0, 0
    // and an absent blank.
    const std::vector<Case> cases = {
        {"full snapshot", QString(R"({"text":" hi ","canvas":true,"w":300,"h":150,"blank":false})"), " hi ", true, 300,
         150, false},
        {"blank null is absent", QString(R"({"text":"","canvas":true,"w":1,"h":2,"blank":null})"), "", true, 1, 2,
         std::nullopt},
        {"wrong types fall back", QString(R"({"text":5,"canvas":"yes","w":1.5,"h":"2","blank":1})"), "", false, 0, 0,
         std::nullopt},
        {"not a text", QVariant(42), "", false, 0, 0, std::nullopt},
        {"no result", QVariant(), "", false, 0, 0, std::nullopt},
        {"not JSON", QString("{"), "", false, 0, 0, std::nullopt},
        {"not an object", QString("[1]"), "", false, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const PageSnapshot s = parseSnapshot(c.result);
        EXPECT_EQ(s.text, c.text) << c.name;
        EXPECT_EQ(s.canvasPresent, c.canvas) << c.name;
        EXPECT_EQ(s.canvasW, c.w) << c.name;
        EXPECT_EQ(s.canvasH, c.h) << c.name;
        // Compares optionals, so an absent value and false count as different.
        EXPECT_EQ(s.canvasBlank, c.blank) << c.name;
    }
}

} // namespace
} // namespace qm::pagescripts
