#pragma once

#include <string>
#include <string_view>

namespace qm::runtime {

// Unicode Normalization Form C of valid UTF-8 text. Text that NFC leaves alone (all ASCII, most
// prose and code) is returned unchanged without decomposing it.
std::string toNfc(std::string_view text);

} // namespace qm::runtime
