#pragma once

// The parts of the agent panel benchmark; each runs in a process of its own and returns its exit
// status.
namespace qm::bench {

int runStream();
int runReply();
int runResume();
int runTranscript();
int runSessions();

} // namespace qm::bench
