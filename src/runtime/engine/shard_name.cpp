/*
 * Checks a shard name by its characters alone; the search set carries an explicit length because
 * it contains a NUL.
 */
#include "runtime/engine/shard_name.h"

namespace qm::engine {

bool isShardFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

} // namespace qm::engine
