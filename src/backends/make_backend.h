#pragma once

#include "backends/model_backend.h"
#include "backends/serve_backend.h"

#include <memory>
#include <optional>

namespace qm {

// The backend for a chosen server. Nothing is contacted here. The access token is given only to
// a server the user entered by hand (`manual`): a server found on the network never receives it.
// Throws InvalidServerAddress when host and port do not form a valid address.
std::shared_ptr<ModelBackend> makeBackend(const DiscoveredBackend& server, const std::optional<QString>& authToken,
                                          ServeTimeouts timeouts = {},
                                          std::shared_ptr<NetworkThread> network = NetworkThread::shared());

} // namespace qm
