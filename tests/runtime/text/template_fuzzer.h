/*
 * Makes a random variation of a real template, parses and renders it with a fixed conversation,
 * and repeats this until the time is up or an input fails in the wrong way. Every random choice is
 * drawn from one generator, so with the same library, seed templates and seed number the inputs
 * come in the same order. The time budget only decides how far along that order a run gets.
 */
#pragma once

#include "runtime/text/template/chat_template.h"
#include "runtime/text/text_errors.h"

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace qm::test {

// Feeds broken templates to the parser and renderer: real templates cut, spliced and sprinkled
// with template syntax and random bytes. Returns the first input that failed with anything but
// a TemplateError (empty when none did); the sanitizers catch memory errors on their own.
class TemplateFuzzer {
public:
    // The seed list must not be empty, since each mutation starts from one of its entries.
    TemplateFuzzer(std::vector<std::string> seeds, unsigned seed)
        : m_seeds(std::move(seeds))
        , m_random(seed)
    {
    }

    // The deadline is checked between inputs, so one slow input can overrun the budget. The count
    // is reset here and includes the failing input.
    std::string run(std::chrono::milliseconds budget, long& iterations)
    {
        // The conversation has all four roles, a tool call with nested arguments and a null, so
        // that templates can reach their tool branches as well as the plain ones.
        const auto messages = nlohmann::ordered_json::parse(R"([
            {"role": "system", "content": "s"}, {"role": "user", "content": "u"},
            {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "f", "arguments": {"a": [1, {"b": null}]}}}]},
            {"role": "tool", "content": "r"}])");
        const auto tools = nlohmann::ordered_json::parse(
            R"([{"type": "function", "function": {"name": "f", "parameters": {"type": "object", "properties": {"a": {"type": "array"}}}}}])");
        const auto deadline = std::chrono::steady_clock::now() + budget;
        iterations = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string input = mutate();
            ++iterations;
            try {
                // A TemplateError from either parsing or rendering is an accepted outcome, so its
                // handler is empty and the loop goes on.
                runtime::ChatTemplate::fromSource(input, "<s>", "</s>").render(messages, tools, true);
            } catch (const runtime::TemplateError&) {
            } catch (const std::exception& e) {
                return input + "\n--> " + e.what();
            }
        }
        return {};
    }

private:
    // Uniform from 0 to n - 1. Zero is handled first because n - 1 would wrap around to the
    // largest size_t.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random); }

    std::string mutate()
    {
        // Besides ordinary syntax the list holds edge cases: a slice step of 0, division by zero,
        // a product beyond 64 bits, incomplete escapes and bytes that are not valid UTF-8.
        static const std::vector<std::string> fragments = {
            "{{", "}}", "{%", "%}", "{#", "#}", "{%-", "-%}", "{{-", "-}}", "{% if x %}", "{% endif %}", "{% for a, b in x|items %}",
            "{% endfor %}", "{% macro m(a, b=1) %}", "{% endmacro %}", "{{ m(1, b=2) }}", "{% set ns = namespace(a=1) %}",
            "{% set ns.a = ns.a + 1 %}", "[::-1]", "[1:2:0]", "|tojson", "|map('upper')|list", "|reject('in', [1])",
            "|dictsort", "|default(none)", " is defined", " is not none", " if ", " else ", "loop.previtem", "loop.nextitem",
            "messages[-1]", "(", ")", "[", "]", "{", "}", "'", "\"", "\\", "~", "**", "//", "% 0", "/ 0", "raise_exception('x')",
            "range(99999999)", "{% break %}", "{% continue %}", "{% set x %}", "{% endset %}", "9223372036854775807 * 9",
            "'\\u12'", "'\\xZZ'", "\xff\xfe", "\xc3", ".keys()", ".split(',')", ".strip('x')", "{% generation %}"};
        std::string out = m_seeds[pick(m_seeds.size())];
        const std::size_t edits = 1 + pick(8);
        for (std::size_t i = 0; i < edits; ++i) {
            // Drawn anew for each edit because the length changes. The + 1 allows the position
            // just past the end, which insert, erase and substr all accept.
            const std::size_t at = pick(out.size() + 1);
            switch (pick(5)) {
            case 0:
                out.insert(at, fragments[pick(fragments.size())]);
                break;
            case 1:
                // Removes 0 to 63 bytes; erase stops at the end of the text by itself.
                out.erase(at, pick(64));
                break;
            case 2: {
                const std::string& other = m_seeds[pick(m_seeds.size())];
                const std::size_t from = pick(other.size());
                out.insert(at, other.substr(from, pick(256)));
                break;
            }
            case 3:
                out.insert(at, 1, static_cast<char>(pick(256)));
                break;
            default:
                // Drops everything from the position on, which leaves blocks and strings unclosed.
                // Later edits then work on the shorter text.
                out = out.substr(0, at);
            }
        }
        return out;
    }

    std::vector<std::string> m_seeds;
    std::mt19937 m_random;
};

} // namespace qm::test
