/*
 * Builds repeatable fake source files as input for timing tokenizers. buildSourceCorpus draws one
 * block kind after another, and the Generator fills that block's fixed template with random
 * identifiers, numbers and comments until the file is long enough. All randomness goes through
 * pick() and one engine, so adding, dropping or reordering a draw changes the rest of the corpus.
 * The blocks are plain text and need not compile.
 */
#include "corpus.h"

#include <random>

namespace qm::bench {

namespace {

// identifier() capitalises by ASCII arithmetic, so each word must be non-empty and start with a
// letter from a to z.
const char* const kWords[] = {"buffer", "index", "count", "node", "parse", "token", "value", "result", "config",
                              "stream", "cache", "render", "window", "model", "session", "error", "path", "size",
                              "offset", "handler", "request", "reply", "layer", "weight", "matrix", "vector"};

// cppBlock() and pythonBlock() both draw from the whole list, so a # comment can land in C++ and a
// // comment in Python. The Japanese and accented entries bring multi-byte UTF-8 into otherwise
// ASCII text.
const char* const kComments[] = {"// Keep the order stable.", "// TODO: handle the empty case", "# retry once on failure",
                                 "/* bounds checked above */", "// 日本語のコメント", "# naïve but correct"};

class Generator {
public:
    explicit Generator(unsigned seed)
        : m_random(seed)
    {
    }

    // Joins two words, possibly the same one twice, in snake or camel case with even odds: buffer
    // and index give buffer_index or bufferIndex. About one name in four also gets a number from 0
    // to 99.
    std::string identifier()
    {
        std::string name = kWords[pick(std::size(kWords))];
        if (pick(2))
            name += std::string(1, '_') + kWords[pick(std::size(kWords))];
        else {
            std::string second = kWords[pick(std::size(kWords))];
            second[0] = static_cast<char>(second[0] - 'a' + 'A');
            name += second;
        }
        if (pick(4) == 0)
            name += std::to_string(pick(100));
        return name;
    }

    std::string cppBlock()
    {
        // Drawn before the text is built because the template repeats a and b, and the body must
        // use the same names as the parameter list.
        const std::string fn = identifier();
        const std::string a = identifier();
        const std::string b = identifier();
        std::string s = "template <typename T>\nstd::vector<T> " + fn + "(const std::vector<T>& " + a + ", std::size_t "
            + b + ")\n{\n    " + kComments[pick(std::size(kComments))] + "\n    std::vector<T> out;\n    out.reserve("
            + a + ".size());\n    for (std::size_t i = 0; i < " + a + ".size(); ++i) {\n        if (i % " + b
            + " == " + std::to_string(pick(7)) + ")\n            out.push_back(" + a + "[i] * " + std::to_string(pick(1000))
            + ");\n    }\n    return out;\n}\n\n";
        return s;
    }

    std::string pythonBlock()
    {
        const std::string fn = identifier();
        const std::string a = identifier();
        return "def " + fn + "(" + a + ", limit=" + std::to_string(pick(500)) + "):\n    \"\"\"Return the " + identifier()
            + " of " + a + ".\"\"\"\n    total = 0.0\n    for item in " + a + ":\n        if item > limit:\n            break\n"
            + "        total += item * " + std::to_string(pick(100)) + "." + std::to_string(pick(100)) + "\n    "
            + kComments[pick(std::size(kComments))] + "\n    return {\"" + identifier() + "\": total, 'n': len(" + a
            + ")}\n\n\n";
    }

    std::string javascriptBlock()
    {
        const std::string fn = identifier();
        return "export async function " + fn + "(" + identifier() + ", { retries = " + std::to_string(pick(5))
            + " } = {}) {\n\tconst " + identifier() + " = await fetch(`/api/" + identifier() + "/${id}`);\n\tif (!res.ok) "
            + "throw new Error(`HTTP ${res.status}`);\n\treturn (await res.json())?." + identifier() + " ?? null;\n}\n\n";
    }

    std::string shellBlock()
    {
        return "for f in src/" + identifier() + "/*.cpp; do\n  grep -n '" + identifier() + "' \"$f\" | wc -l >> "
            + identifier() + ".log 2>&1 || true\ndone\n\n";
    }

    std::string jsonBlock()
    {
        return "{\"" + identifier() + "\": {\"id\": " + std::to_string(pick(100000)) + ", \"ratio\": 0."
            + std::to_string(pick(1000)) + ", \"tags\": [\"" + identifier() + "\", \"" + identifier()
            + "\"], \"enabled\": " + (pick(2) ? "true" : "false") + "}}\n";
    }

    // Returns an index from 0 to n - 1. n must be at least 1, since 0 - 1 wraps round to the
    // largest size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random); }

private:
    std::mt19937 m_random;
};

} // namespace

std::vector<std::string> buildSourceCorpus(std::size_t totalBytes)
{
    Generator generator(20240601);
    std::vector<std::string> files;
    std::size_t size = 0;
    // The total can pass totalBytes by less than the last file's size. A request for 10485760
    // bytes gives at most 2560 files, as each holds 4096 bytes or more; a request for 0 gives
    // none.
    while (size < totalBytes) {
        std::string file;
        while (file.size() < 4096) {
            switch (generator.pick(5)) {
            case 0: file += generator.cppBlock(); break;
            case 1: file += generator.pythonBlock(); break;
            case 2: file += generator.javascriptBlock(); break;
            case 3: file += generator.shellBlock(); break;
            default: file += generator.jsonBlock(); break;
            }
        }
        // Must come before the move, which leaves file with unspecified contents.
        size += file.size();
        files.push_back(std::move(file));
    }
    return files;
}

} // namespace qm::bench
