#pragma once

#include "model/model_info.h"

#include <QFuture>
#include <QList>
#include <QObject>

#include <functional>
#include <optional>

namespace qm {

class ModelBackend;

// Lists the backend's models and calls `done` with them, or with none when the listing failed.
// A listing that is already finished is handled at once (the on-device listing is), any other on
// `context`'s thread once it finishes, never after `context` is gone. The caller never waits.
void listModelsThen(ModelBackend& backend, QObject* context, std::function<void(std::optional<QList<ModelInfo>>)> done);

// Asks whether the backend answers and calls `done` with the answer (false when asking failed),
// with the same rules as listModelsThen().
void checkAvailableThen(ModelBackend& backend, QObject* context, std::function<void(bool)> done);

} // namespace qm
