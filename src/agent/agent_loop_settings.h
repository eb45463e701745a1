#pragma once

namespace qm {

// The options an agent loop reads; the session copies them from the application settings and
// replaces them whole when the user changes one.
struct AgentLoopSettings {
    // Read-only tools also wait for the user's approval.
    bool turnByTurnMode = false;
    // Share of the token budget above which the window is compacted.
    double compactionThreshold = 0.7;

    bool operator==(const AgentLoopSettings&) const = default;
};

} // namespace qm
