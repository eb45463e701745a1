// Encodes a 10 MB corpus of source code with the tokenizer and prints its MB/s beside the
// JavaScript tokenizer's MB/s on the same corpus, measured in the same run.
#include "corpus.h"
#include "runtime/text/tokenizer/tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <numeric>
#include <unistd.h>

namespace {

// 10 * 1048576 = 10485760 bytes. The rates count 1e6 bytes as a megabyte, so the corpus is
// reported as at least 10.49 MB.
constexpr std::size_t kCorpusBytes = 10u << 20;
constexpr int kRuns = 5;

// Returns what the command wrote to standard output. A pipe that can't be opened and a command
// that prints nothing both give an empty string, and the exit status is dropped, so callers judge
// by the text alone.
std::string runCommand(const std::string& command)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return output;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get()))
        output += buffer.data();
    return output;
}

// Inside single quotes the shell treats no character as special except the closing quote, so each
// quote in the text closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

int main()
{
    const auto files = qm::bench::buildSourceCorpus(kCorpusBytes);
    const std::size_t bytes =
        std::accumulate(files.begin(), files.end(), std::size_t{0}, [](std::size_t n, const auto& f) { return n + f.size(); });
    const double megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("corpus: %zu files, %.2f MB of generated source code\n", files.size(), megabytes);

    const auto tokenizer = qm::runtime::Tokenizer::fromFolder(QM_TOKENIZER_DIR);
    std::vector<double> rates;
    std::size_t tokens = 0;
    for (int run = 0; run < kRuns; ++run) {
        // A fresh copy each run, so the word cache starts cold every time.
        const auto fresh = qm::runtime::Tokenizer::fromFolder(QM_TOKENIZER_DIR);
        // The clock starts after the folder is loaded, so the rate covers encoding only.
        const auto start = std::chrono::steady_clock::now();
        // Reset each run, so that the final value is the count for one pass, which is what the
        // JavaScript count is compared with.
        tokens = 0;
        for (const auto& file : files)
            tokens += fresh.encode(file).size();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back(megabytes / seconds);
    }
    const double mean = std::accumulate(rates.begin(), rates.end(), 0.0) / rates.size();
    double spread = 0;
    for (const double r : rates)
        spread += (r - mean) * (r - mean);
    // Standard deviation over all runs, dividing by their number: rates of 10 and 12 give a mean
    // of 11 and a spread of 1.
    spread = std::sqrt(spread / rates.size());
    std::printf("C++ tokenizer:        %8.2f MB/s (mean of %d runs, spread %.2f), %zu tokens\n", mean, kRuns, spread, tokens);

    // The shell prints the path of node if it finds one and nothing otherwise. A missing reference
    // is not a failure, so the exit code stays 0.
    const std::string node = runCommand("command -v node");
    if (node.empty()) {
        std::printf("JavaScript tokenizer: reference unavailable (node is not installed)\n");
        return 0;
    }
    // The process id keeps benchmarks running at the same time from sharing a file.
    const auto corpusFile = std::filesystem::temp_directory_path() / ("qm-bench-corpus-" + std::to_string(::getpid()) + ".json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // node reads it.
    std::ofstream(corpusFile) << nlohmann::json(files).dump();
    const char* scratchEnv = std::getenv("QM_TOKREF");
    const std::string scratch = scratchEnv ? scratchEnv : (std::filesystem::temp_directory_path() / "qm-tokref").string();
    const std::string output =
        runCommand("node " + shellQuote(QM_JS_REFERENCE) + " " + shellQuote(corpusFile.string()) + " " + shellQuote(scratch));
    // runCommand has already waited for node to exit, so the file is no longer needed.
    std::filesystem::remove(corpusFile);
    // With exceptions off, empty or malformed output gives a discarded value. That must be tested
    // first, because value() works only on objects.
    const auto reply = nlohmann::json::parse(output, nullptr, false);
    if (reply.is_discarded() || !reply.value("available", false)) {
        std::printf("JavaScript tokenizer: reference unavailable (%s)\n",
                    reply.is_discarded() ? "no answer from node" : reply.value("reason", std::string("?")).c_str());
        return 0;
    }
    const double jsRate = reply.value("mbPerSecond", 0.0);
    std::printf("JavaScript tokenizer: %8.2f MB/s, %lld tokens (%s)\n", jsRate, reply.value("tokens", 0LL),
                reply.value("tokens", 0LL) == static_cast<long long>(tokens) ? "same count" : "COUNTS DIFFER");
    std::printf("ratio: %.1fx the JavaScript tokenizer\n", mean / jsRate);
    return 0;
}
