#pragma once

#include "backends/wire_format.h"
#include "model/model_info.h"

#include <QList>

namespace qm {

// A server's model listing as ModelInfo values, in the server's order. Missing fields take their
// defaults: the id as name and repository, 8192 tokens of context, and only `chat` when the server
// names no capabilities; capability names that are none of ours are dropped.
QList<ModelInfo> modelInfos(const wire::ModelsResponse& response);

} // namespace qm
