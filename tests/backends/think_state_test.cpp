/*
 * Feeds text pieces to a ThinkState and checks how it sorts them into plain text and reasoning
 * between think tags. The state object lives across pieces, so a block opened in one piece goes on
 * in the next and an almost complete tag can be held back until the following piece. run() writes
 * the emissions as one string, and the test compares that string and the state left at the end.
 */
#include "backends/think_state.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Feeds the pieces in order; each emission shows as "t:" or "r:" plus its text, "|" ends a piece.
QString run(const QStringList& pieces, ThinkState& state)
{
    QStringList out;
    for (const QString& piece : pieces) {
        // A piece may give several emissions or none; with none, only its bar appears in the
        // output.
        for (const auto& emission : state.process(piece))
            out << (emission.kind == ThinkState::Emission::Kind::text ? "t:" : "r:") + emission.text;
        out << "|";
    }
    // The joining space comes on top of spaces in the text itself, hence two of them after "Hello"
    // in the first case.
    return out.join(' ');
}

TEST(ThinkStateTest, SplitsReasoningFromText)
{
    struct Case {
        const char* name;
        QStringList pieces;
        const char* expected;
        ThinkState::State endState;
    };
    // Only a tag that lacks just its last character is held back. "<think" waits and ">abc"
    // completes it, giving "| r:abc |", while "<th" goes out at once, so the "ink>x" after it is
    // plain text too.
    const Case cases[] = {
        {"tags within one piece", {"Hello <think>plan</think>Answer"}, "t:Hello  r:plan t:Answer |",
         ThinkState::State::text},
        {"open tag one character short is held back", {"<think", ">abc"}, "| r:abc |", ThinkState::State::inThink},
        {"text before a held-back tag comes out", {"Hi <think", ">x"}, "t:Hi  | r:x |", ThinkState::State::inThink},
        {"tag cut elsewhere passes through", {"<th", "ink>x"}, "t:<th | t:ink>x |", ThinkState::State::text},
        {"longer word is no tag", {"<thinking> more"}, "t:<thinking> more |", ThinkState::State::text},
        {"close tag outside a block is text", {"a</think>b"}, "t:a</think>b |", ThinkState::State::text},
        {"open tag inside a block is reasoning", {"<think>a<think>b"}, "r:a<think>b |", ThinkState::State::inThink},
        {"empty piece gives nothing", {""}, "|", ThinkState::State::text},
        {"state carries over", {"<think>a", "b"}, "r:a | r:b |", ThinkState::State::inThink},
        {"close tag one character short is held back", {"<think>a</think", ">b"}, "r:a | t:b |",
         ThinkState::State::text},
        {"combining mark after the tag keeps it from matching", {"<think>\u0301x"}, "t:<think>\u0301x |",
         ThinkState::State::text},
        {"never completed tag is never emitted", {"x<think"}, "t:x |", ThinkState::State::text},
    };
    for (const Case& c : cases) {
        // A fresh state for each case, since one left inside a block would turn the next case's
        // text into reasoning.
        ThinkState state;
        EXPECT_EQ(run(c.pieces, state), QString::fromUtf8(c.expected)) << c.name;
        EXPECT_EQ(state.state(), c.endState) << c.name;
    }
}

} // namespace
} // namespace qm
