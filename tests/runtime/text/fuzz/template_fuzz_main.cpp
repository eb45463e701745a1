// Long fuzzing run of the template parser and renderer: qm_template_fuzz <data folder> [seconds].
// Build it with -DQM_SANITIZE=address,undefined to catch memory errors and undefined behaviour.
#include "template_fuzzer.h"

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: qm_template_fuzz <folder with .jinja seeds> [seconds]\n";
        return 2;
    }
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".jinja")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        seeds.push_back(text.str());
    }
    if (seeds.empty()) {
        std::cerr << "no .jinja seeds in " << argv[1] << "\n";
        return 2;
    }
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 60;
    qm::test::TemplateFuzzer fuzzer(std::move(seeds), static_cast<unsigned>(std::random_device{}()));
    long iterations = 0;
    const std::string failure = fuzzer.run(std::chrono::seconds(seconds), iterations);
    std::cout << iterations << " inputs in " << seconds << " s\n";
    if (!failure.empty()) {
        std::cout << "FAILED on:\n" << failure << "\n";
        return 1;
    }
    std::cout << "no failure\n";
    return 0;
}
