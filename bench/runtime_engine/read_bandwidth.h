#pragma once

#include "runtime/engine/thread_pool.h"

#include <string>
#include <vector>

namespace qm::bench {

// One way of reading memory and the best rate it reached, in bytes per second.
struct ReadMethodRate
{
    std::string method;
    double bytesPerSecond = 0.0;
};

// What the pool's threads can read from memory: each of several read loops (plain streaming
// loads, loads with software prefetch at a few distances, several streams per thread) runs over
// a 1 GiB buffer in turn, a few rounds, and the fastest run of any of them is the ceiling.
struct ReadBandwidth
{
    double bytesPerSecond = 0.0;    // the best of every method
    std::string method;             // the method that reached it
    std::vector<ReadMethodRate> all; // each method's best, in the order they ran

    // Adds another reader's rate (the decode product's own), which becomes the ceiling if faster.
    void consider(const std::string &name, double rate);

    // "method a 12.3, method b 14.5, ..." in GB/s.
    std::string summary() const;
};

ReadBandwidth readBandwidth(engine::ThreadPool &pool);

} // namespace qm::bench
