// Chat templates come with downloaded model folders: one built to exhaust memory or to never end
// must fail with an error, while real templates over long conversations still render.
#include "runtime/text/template/chat_template.h"
#include "runtime/text/template/template.h"
#include "runtime/text/text_errors.h"
#include "test_data.h"

#include <gtest/gtest.h>

using namespace qm::runtime;
using Json = nlohmann::ordered_json;

namespace {

// Parsing and rendering happen in one call and no variables are passed, so an error from either
// stage reaches the caller and a template has to build its own data.
std::string render(const std::string& source)
{
    return jinja::Template(source).render({});
}

// A namespace holding `seed`, replaced `rounds` times by what `grow` makes of it.
std::string growing(const std::string& seed, const std::string& grow, int rounds = 40)
{
    // The value lives in a namespace because a plain set inside a loop is lost when the round
    // ends. With seed [1] and ns.v + ns.v the length goes 2, 4, 8 and would be 2^40 after 40
    // rounds.
    return "{% set ns = namespace(v=" + seed + ") %}{% for i in range(" + std::to_string(rounds) + ") %}"
           "{% set ns.v = " + grow + " %}{% endfor %}{{ ns.v|length }}";
}

} // namespace

TEST(HostileTemplate, RunawayTemplatesFailWithAnError)
{
    // Building this text has to succeed: the last case expects the loop over it to fail with the
    // list message.
    const std::string big = "('x' * 16000000)";
    // 4611686018427387904 is 2^62, so four elements times that is 2^64, which wraps to 0 in 64
    // bits and would slip past a check made on the product. f(60) is only 61 calls deep but makes
    // 2^61 - 1 calls, so a depth limit alone would not end it. The join needs 3,999,999 separators
    // of 100 bytes, about 400 MB.
    const struct {
        const char* name;
        std::string source;
        const char* message;
    } cases[] = {
        {"loops without output", "{% for i in range(1000000) %}{% for j in range(1000000) %}{% endfor %}{% endfor %}",
         "the template runs too long"},
        {"macro calling itself twice per level", "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}"
                                                 "{% endmacro %}{{ f(60) }}",
         "the template runs too long"},
        {"a text doubled with ~", growing(big, "ns.v ~ ns.v"), "text is too large"},
        {"a join past the bound", "{{ (['x'] * 4000000)|join('y' * 100) }}", "text is too large"},
        {"a replace past the bound", "{{ ('x' * 1000)|replace('x', 'y' * 1000000) }}", "text is too large"},
        {"a replace of the empty text past the bound", "{{ ('x' * 1000)|replace('', 'y' * 1000000) }}",
         "text is too large"},
        {"a replace method past the bound", "{{ ('x' * 1000).replace('x', 'y' * 1000000) }}", "text is too large"},
        {"a list doubled", growing("[1]", "ns.v + ns.v"), "list is too large"},
        {"a repeat whose size wraps around", "{{ 'abcd' * 4611686018427387904 }}", "repeated sequence is too large"},
        {"a list repeat whose size wraps around", "{{ [1, 2, 3, 4] * 4611686018427387904 }}",
         "repeated sequence is too large"},
        {"a list repeated past the bound", "{{ [1] * 16000000 }}", "repeated sequence is too large"},
        {"the characters of a huge text", "{% for c in " + big + " %}{% endfor %}", "list is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only TemplateError counts as a proper refusal. Any other exception, such as a failed
        // allocation, leaves the loop and fails the test.
        try {
            render(c.source);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(HostileTemplate, RepeatingEmptySequencesEndsAtOnce)
{
    // The results are empty, yet looping over the count would practically never finish. The first
    // pair of brackets is literal text around the empty string, the second is the printed empty
    // list.
    EXPECT_EQ(render("[{{ '' * 9223372036854775807 }}]{{ [] * 9223372036854775807 }}"), "[][]");
}

// The bounds leave room for real use: every real template renders a conversation of 20,000
// messages (the richest test conversation, with tools and tool calls, repeated).
TEST(HostileTemplate, RealTemplatesRenderLongConversations)
{
    const Json setup = qm::test::readDataJson("templates/conversations.json");
    const Json* richest = nullptr;
    for (const auto& conversation : setup["conversations"]) {
        // The pointer refers into setup, which must outlive it. Size is measured on the serialized
        // JSON, and tools are required because they are read unconditionally below.
        if (conversation.contains("tools") && (!richest || conversation.dump().size() > richest->dump().size()))
            richest = &conversation;
    }
    ASSERT_NE(richest, nullptr);
    for (const auto& [name, tokens] : setup["templates"].items()) {
        SCOPED_TRACE(name);
        const ChatTemplate chatTemplate = ChatTemplate::fromSource(
            qm::test::readDataFile("templates/" + name),
            tokens.contains("bos_token") ? std::optional<std::string>(tokens["bos_token"]) : std::nullopt,
            tokens.contains("eos_token") ? std::optional<std::string>(tokens["eos_token"]) : std::nullopt);
        const Json& turn = (*richest)["messages"];
        Json messages = Json::array();
        messages.push_back(turn.front());
        // The size is checked between whole passes, so no exchange is cut in half: five messages
        // give 1 + 4 * 5000 = 20001. The first message is not repeated, and the loop needs a
        // second one to make progress.
        while (messages.size() < 20000)
            for (std::size_t i = 1; i < turn.size(); ++i)
                messages.push_back(turn[i]);
        try {
            const std::string prompt = chatTemplate.render(messages, (*richest)["tools"], true, Json::object());
            EXPECT_GT(prompt.size(), 20000u);
        } catch (const TemplateError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}
