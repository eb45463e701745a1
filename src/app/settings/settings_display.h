#pragma once

#include "model/app_settings.h"
#include "model/model_info.h"

#include <QList>
#include <QString>

#include <optional>

namespace qm {

// The "Warning threshold" value: the threshold times 100, truncated toward zero, then "%"
// (0.7 gives "70%", 0.29 gives "28%"). A value that is not a number, or whose hundredfold lies
// outside the 64-bit range, is shown as "–".
QString warningThresholdText(double compactionThreshold);

// The "Currently using" text: with a server source, the active backend's name ("Model server"
// without one); otherwise "On this computer", followed by " · " and the active model's name when
// the active id names one of the available models.
QString currentlyUsingText(AppSettings::InferenceSource source, const std::optional<QString>& activeBackendName,
                           const std::optional<QString>& activeModelID, const QList<ModelInfo>& availableModels);

// "host:port" with the port in plain decimal digits: how the window shows a server's address.
QString hostPortText(const QString& host, std::int64_t port);

} // namespace qm
