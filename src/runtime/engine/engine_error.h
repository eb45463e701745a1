#pragma once

#include <stdexcept>
#include <string>

namespace qm::engine {

// Every failure of the engine (unreadable folder, damaged weights, unsupported model, prompt too
// long) is thrown as this, with a message naming what is wrong and where.
class EngineError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace qm::engine
