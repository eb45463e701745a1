// Encoding time of a text against a tokenizer whose many added tokens share their first byte
// with every byte of the text, beside the same text against the same tokenizer without them.
// Usage: qm_bench_added_tokens [--tokens N] [--chars N]
#include "runtime/text/tokenizer/tokenizer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qm::runtime;
using Json = nlohmann::ordered_json;

namespace {

Tokenizer tokenizerWith(int addedTokens)
{
    Json vocab = Json::object();
    vocab["a"] = 0;
    Json added = Json::array();
    for (int i = 0; i < addedTokens; ++i)
        added.push_back({{"id", 1 + i}, {"content", "a" + std::to_string(i) + "z"}, {"special", true}});
    const Json json = {{"added_tokens", added},
                       {"normalizer", nullptr},
                       {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}},
                       {"post_processor", nullptr},
                       {"decoder", {{"type", "ByteLevel"}}},
                       {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", Json::array()}}}};
    return Tokenizer::fromJson(json.dump());
}

double secondsToEncode(const Tokenizer &tokenizer, const std::string &text)
{
    const auto start = std::chrono::steady_clock::now();
    const auto ids = tokenizer.encode(text);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ids.size() != text.size())
        std::fprintf(stderr, "unexpected token count %zu\n", ids.size());
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    int tokens = 100000;
    int chars = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--tokens") == 0)
            tokens = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--chars") == 0)
            chars = std::atoi(argv[i + 1]);
    }
    const std::string text(static_cast<std::size_t>(chars), 'a');
    const double reference = secondsToEncode(tokenizerWith(0), text);
    const double withAdded = secondsToEncode(tokenizerWith(tokens), text);
    std::printf("%d characters: %.4f s with %d added tokens sharing their first byte, %.4f s without: ratio %.1f\n",
                chars, withAdded, tokens, reference, withAdded / reference);
    return 0;
}
