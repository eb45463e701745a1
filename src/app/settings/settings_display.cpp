/*
 * Formats settings values for display through free functions that depend only on their arguments
 * and the shared texts, falling back to a general text where a value is absent or unusable.
 */
#include "app/settings/settings_display.h"

#include "app/settings/settings_texts.h"

#include <cmath>

namespace qm {

QString warningThresholdText(double compactionThreshold)
{
    const double hundredfold = compactionThreshold * 100;
    // Converting a value outside the integer range is undefined; such a threshold is not shown.
    constexpr double limit = 9223372036854775808.0; // 2^63
    // NaN needs its own test because its comparisons are false. The upper bound is excluded but
    // the lower is not, since -2^63 fits in 64 bits and 2^63 does not.
    if (std::isnan(hundredfold) || hundredfold >= limit || hundredfold < -limit)
        return QString::fromUtf8("\u2013");
    return QString::number(std::int64_t(hundredfold)) + u'%';
}

QString currentlyUsingText(AppSettings::InferenceSource source, const std::optional<QString>& activeBackendName,
                           const std::optional<QString>& activeModelID, const QList<ModelInfo>& availableModels)
{
    // A server source ignores the model id and the list.
    if (source == AppSettings::InferenceSource::network)
        return activeBackendName.value_or(settings_texts::modelServer);
    if (!activeModelID)
        return settings_texts::onThisComputer;
    for (const ModelInfo& model : availableModels) {
        if (model.huggingFaceRepo == *activeModelID)
            return settings_texts::onThisComputer + settings_texts::modelSeparator + model.displayName;
    }
    // An id that matches no available model gets the same text as no id.
    return settings_texts::onThisComputer;
}

QString hostPortText(const QString& host, std::int64_t port)
{
    return host + u':' + QString::number(port);
}

} // namespace qm
