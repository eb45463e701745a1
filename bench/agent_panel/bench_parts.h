#pragma once

// The parts of the agent panel benchmark; each runs in a process of its own and returns its exit
// status.
#include <QString>

namespace qm::bench {

int runStream();
int runReply();
int runBubble();
int runResume();
int runTranscript();
int runSessions();
int runDraw();

// Writes a store for looking at the window by hand (see main.cpp).
int writeLookStore(const QString& folder, const QString& model);

} // namespace qm::bench
