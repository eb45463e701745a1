/*
 * Renders small templates through jinja::Template directly and compares the exact output, or the
 * line and message of the error. Both tests are tables whose rows go through the same render
 * helper, which converts JSON variables to engine values, parses the source and renders it. The
 * first test gives all its rows one shared set of variables, while the second passes none, so a
 * bare name such as x is undefined there. Rows do not depend on each other, and a new behaviour is
 * covered by adding a row.
 */
#include "runtime/text/template/chat_template.h"
#include "runtime/text/template/template.h"
#include "runtime/text/text_errors.h"

#include <gtest/gtest.h>

using namespace qm::runtime;
using Json = nlohmann::ordered_json;

namespace {

// Takes the variables as a JSON object whose top-level keys become the template's names. Without
// it the template sees no variables of its own, which the error cases rely on.
std::string render(const std::string& source, const Json& variables = Json::object())
{
    std::vector<std::pair<std::string, jinja::Value>> values;
    // Json is the ordered variant, so nested objects arrive here with their keys as written. With
    // the sorting nlohmann::json, d would start with A and the items case, which expects
    // b=1;A=2;c=None, could not hold.
    for (const auto& [key, value] : variables.items())
        values.emplace_back(key, jinja::Value::fromJson(value));
    return jinja::Template(source).render(values);
}

} // namespace

// Behaviour the real templates rely on, each checked against what Python's Jinja renders.
TEST(TemplateEngine, Rendering)
{
    // The values are picked to tell similar operations apart. The keys of d are not in sorted
    // order, so items and dictsort give different results; text has spaces on both ends, so strip
    // and lstrip differ; n is odd, so n // 2 is 3 but n / 2 is 3.5. The name zz is left out on
    // purpose, for the rows about undefined values.
    const Json data = Json::parse(R"({"items": ["a", "b", "c"], "d": {"b": 1, "A": 2, "c": null},
        "text": "  Hello World  ", "n": 7, "f": 0.5, "t": true})");
    // Outputs are run together without separators, so read them piece by piece. In the arithmetic
    // row, a7None and ab are followed by 3, 3.5, 2, 1024 and 1.0; the 2 is -7 % 3, where the
    // remainder takes the sign of the divisor as in Python. In the loop row, 10TrueFalse33 is
    // index 1, index0 0, first, last, length 3 and revindex 3. In the namespace row, x stays 1
    // while ns.y grows from 1 to 4 over three items, giving 14.
    const struct {
        const char* name;
        const char* source;
        const char* expected;
    } cases[] = {
        {"trim_blocks drops the newline after a tag", "{% if t %}\nyes\n{% endif %}\n", "yes\n"},
        {"lstrip_blocks drops indentation before a tag", "x\n    {% if t %}\n    y\n    {% endif %}\nz", "x\n    y\nz"},
        {"plus keeps indentation", "x\n  {%+ if t %}y{% endif %}", "x\n  y"},
        {"minus strips all whitespace", "a  \n {{- 'b' -}} \n  c", "abc"},
        {"comments vanish", "a{# note #}\nb {#- x -#} c", "abc"},
        {"one trailing newline is dropped", "x\n\n", "x\n"},
        {"loop variables", "{% for i in items %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}"
                           "{{ loop.length }}{{ loop.revindex }}|{% endfor %}",
         "10TrueFalse33|21FalseFalse32|32FalseTrue31|"},
        {"previtem and nextitem", "{% for i in items %}{{ loop.previtem }}<{{ i }}>{{ loop.nextitem }};{% endfor %}",
         "<a>b;a<b>c;b<c>;"},
        {"filtered loop counts kept items", "{% for i in items if i != 'b' %}{{ loop.index }}/{{ loop.length }}{{ i }} {% endfor %}",
         "1/2a 2/2c "},
        {"for else on empty", "{% for i in [] %}x{% else %}empty{% endfor %}", "empty"},
        {"set in loop does not leak, namespace does",
         "{% set x = 1 %}{% set ns = namespace(y=1) %}{% for i in items %}{% set x = 2 %}{% set ns.y = ns.y + 1 %}{% endfor %}{{ x }}{{ ns.y }}",
         "14"},
        {"break and continue", "{% for i in items %}{% if i == 'b' %}{% continue %}{% endif %}{{ i }}{% if i == 'c' %}{% break %}{% endif %}{% endfor %}",
         "ac"},
        {"macro with defaults and keywords", "{% macro m(a, b='x', c=none) %}[{{ a }}{{ b }}{{ c }}]{% endmacro %}{{ m(1) }}{{ m(1, c=3) }}",
         "[1xNone][1x3]"},
        {"recursive macro", "{% macro f(n) %}{% if n > 0 %}{{ n }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(3) }}", "321"},
        {"slicing", "{{ items[::-1] }}{{ items[1:] }}{{ items[-1] }}{{ 'hello'[1:3] }}{{ 'héllo'[::-1] }}",
         "['c', 'b', 'a']['b', 'c']celolléh"},
        {"tests", "{{ n is number }}{{ t is boolean }}{{ t is number }}{{ d is mapping }}{{ d is sequence }}{{ text is string }}"
                  "{{ zz is defined }}{{ d.c is none }}{{ items is iterable }}{{ 'a' is in items }}{{ n is not string }}",
         "TrueTrueTrueTrueTrueTrueFalseTrueTrueTrueTrue"},
        {"filters", "{{ items|length }}{{ text|trim }}|{{ 'Ab'|upper }}{{ 'Ab'|lower }}{{ n|string }}{{ items|join(', ') }}"
                    "{{ zz|default('dflt') }}{{ items|first }}{{ items|last }}{{ 'a-b c'|replace('-', '_')|replace(' ', '_') }}",
         "3Hello World|ABab7a, b, cdfltaca_b_c"},
        {"items and dictsort", "{% for k, v in d|items %}{{ k }}={{ v }};{% endfor %}{% for k, v in d|dictsort %}{{ k }};{% endfor %}",
         "b=1;A=2;c=None;A;b;c;"},
        {"map, reject, select", "{{ items|map('upper')|list }}{{ d.keys()|reject('in', ['b'])|list }}{{ [0, 1, 2]|select|list }}",
         "['A', 'B', 'C']['A', 'c'][1, 2]"},
        {"tojson like json.dumps", "{{ d|tojson }}{{ {'x': [1, 2.0, 'é\"'], 'y': none}|tojson }}",
         "{\"b\": 1, \"A\": 2, \"c\": null}{\"x\": [1, 2.0, \"é\\\"\"], \"y\": null}"},
        {"tojson with indent", "{{ {'a': [1]}|tojson(indent=2) }}", "{\n  \"a\": [\n    1\n  ]\n}"},
        {"string methods", "{{ text.strip() }}|{{ text.lstrip() }}|{{ 'a,b,,c'.split(',') }}{{ ' a  b '.split() }}"
                           "{{ 'xyx'.strip('x') }}{{ 'abc'.startswith('ab') }}{{ 'abc'.endswith(('x', 'c')) }}{{ 'aXa'.replace('a', 'b') }}",
         "Hello World|Hello World  |['a', 'b', '', 'c']['a', 'b']yTrueTruebXb"},
        {"concatenation and arithmetic", "{{ 'a' ~ n ~ none }}{{ 'a' + 'b' }}{{ n // 2 }}{{ n / 2 }}{{ -n % 3 }}{{ 2 ** 10 }}{{ f * 2 }}",
         "a7Noneab33.5210241.0"},
        {"conditional expressions", "{{ 'y' if t else 'n' }}{{ 'y' if not t }}|{{ t and 'x' }}{{ none or 'z' }}", "y|xz"},
        {"dict methods and get", "{{ d.get('b') }}{{ d.get('q', 5) }}{{ d['A'] }}{{ d.values()|list }}", "152[1, 2, None]"},
        {"python reprs", "{{ [1, 'a', none, true, {'k': 0.1}] }}{{ 1e20 }}{{ 1e-5 }}{{ 100.0 }}{{ \"it's\" }}{{ ['it\\'s'] }}",
         "[1, 'a', None, True, {'k': 0.1}]1e+201e-05100.0it's[\"it's\"]"},
        {"block set", "{% set x %}a{{ n }}{% endset %}[{{ x }}]", "[a7]"},
        {"undefined prints nothing", "[{{ zz }}{{ d.zz }}{{ items[9] }}]", "[]"},
    };
    for (const auto& c : cases) {
        // The try sits inside the loop so that a row that throws is reported under its name and
        // the remaining rows still run.
        try {
            EXPECT_EQ(render(c.source, data), c.expected) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

// A template author finds the mistake by its line, so the line is compared exactly, while the
// message only has to contain the given piece and may be worded differently around it.
TEST(TemplateEngine, ErrorsCarryThePosition)
{
    const struct {
        const char* name;
        const char* source;
        int line;
        const char* message;
    } cases[] = {
        {"unknown filter at parse time", "a\n{{ x | nosuch }}", 2, "no filter named 'nosuch'"},
        {"unknown test", "{{ x is nosuch }}", 1, "no test named 'nosuch'"},
        {"unclosed block", "{% if x %}\nabc", 2, "or 'endif'"},
        {"unclosed expression", "{{ x ", 1, "expected '}}'"},
        {"unknown tag", "\n\n{% frobnicate %}", 3, "unknown tag 'frobnicate'"},
        {"unterminated string", "{{ 'abc }}", 1, "unterminated string"},
        {"raise_exception", "line1\n{{ raise_exception('Conversation roles must alternate') }}", 2,
         "Conversation roles must alternate"},
        {"attribute of undefined", "{{ nothing.role }}", 1, "'nothing' is undefined"},
        {"str plus None", "x\n\n{{ 'a' + none }}", 3, "can only concatenate str"},
        {"division by zero", "{{ 1 // 0 }}", 1, "division"},
        {"calling a string", "{{ 'a'() }}", 1, "not callable"},
        {"endless recursion", "{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}", 1, "recursion"},
    };
    for (const auto& c : cases) {
        try {
            // The source is parsed and rendered here, so syntax errors and errors raised while
            // running are checked the same way. Returning normally is a failure, which the next
            // line records; without it a row that stopped failing would pass unnoticed.
            render(c.source);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const TemplateError& e) {
            // Both checks are non-fatal, so a wrong line does not hide a wrong message. The full
            // what() text is printed only to help with diagnosis.
            EXPECT_EQ(e.line(), c.line) << c.name << ": " << e.what();
            EXPECT_NE(e.message().find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}
