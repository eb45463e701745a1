#pragma once

#include <optional>

namespace qmtest {

// Runs the current test again in a child of this executable on an X server (xvfb-run, the xcb
// platform), for what the offscreen platform cannot show: true when it ran and passed there;
// none when it could not run (xvfb-run missing, or this already is that run).
std::optional<bool> passesUnderXvfb();

// True in the run that passesUnderXvfb() started.
bool isUnderXvfb();

} // namespace qmtest
