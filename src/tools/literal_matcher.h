#pragma once

#include <QString>

#include <cstddef>
#include <memory>

namespace qm {

// Finds a literal text in valid UTF-8 bytes, exactly or ignoring case (Unicode simple case
// folding, as the regular-expression engine does). Immutable after construction, so one
// matcher can serve several threads; each thread needs its own Scratch.
class LiteralMatcher final {
public:
    // Throws ToolError when the engine refuses the pattern.
    LiteralMatcher(const QString& literal, bool caseSensitive);
    ~LiteralMatcher();
    LiteralMatcher(const LiteralMatcher&) = delete;
    LiteralMatcher& operator=(const LiteralMatcher&) = delete;

    // Per-thread match state.
    class Scratch final {
    public:
        ~Scratch();
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;

    private:
        friend class LiteralMatcher;
        explicit Scratch(void* matchData)
            : m_matchData(matchData)
        {
        }
        void* m_matchData; // owned pcre2 match data
    };
    std::unique_ptr<Scratch> makeScratch() const;

    // Characters (code points) of the literal; a match spans at most four bytes for each.
    qsizetype characterCount() const { return m_characters; }

    // Offset of the first match at or after `from` in data[0, size), or -1. The bytes must be
    // valid UTF-8 and `from` a character boundary.
    std::ptrdiff_t find(Scratch& scratch, const char* data, std::size_t size, std::size_t from) const;

private:
    struct Code;
    std::unique_ptr<Code> m_code;
    qsizetype m_characters = 0;
};

} // namespace qm
