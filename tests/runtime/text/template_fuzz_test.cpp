#include "template_fuzzer.h"
#include "test_data.h"

#include <gtest/gtest.h>

// A short run of the fuzzer; the long run is the qm_template_fuzz program under the sanitizers.
TEST(TemplateFuzz, BrokenTemplatesFailCleanly)
{
    std::vector<std::string> seeds;
    for (const char* name : {"Qwen2.5-Instruct.jinja", "Qwen3.jinja", "Qwen3-Coder-30B-A3B-Instruct.jinja", "gemma-4-31B-it.jinja"})
        seeds.push_back(qm::test::readDataFile(std::string("templates/") + name));
    qm::test::TemplateFuzzer fuzzer(std::move(seeds), 7);
    long iterations = 0;
    EXPECT_EQ(fuzzer.run(std::chrono::seconds(2), iterations), "");
    EXPECT_GT(iterations, 100);
}

// Deeply nested input must not exhaust the stack.
TEST(TemplateFuzz, DeepNestingIsAnError)
{
    for (const std::string& opener : {std::string("("), std::string("["), std::string("not "), std::string("-"),
                                      std::string("{% if x %}"), std::string("{'a': ")}) {
        std::string source = "{{ ";
        for (int i = 0; i < 100000; ++i)
            source += opener;
        EXPECT_THROW(qm::runtime::ChatTemplate::fromSource(source), qm::runtime::TemplateError) << opener;
    }
}
