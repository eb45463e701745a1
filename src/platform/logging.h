#pragma once

#include <QLoggingCategory>

// One logging category per component, all under the "quillmoor" prefix.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcStore)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
Q_DECLARE_LOGGING_CATEGORY(lcAgentLoop)
Q_DECLARE_LOGGING_CATEGORY(lcAgentSession)
Q_DECLARE_LOGGING_CATEGORY(lcTools)
Q_DECLARE_LOGGING_CATEGORY(lcPreviewProbe)
Q_DECLARE_LOGGING_CATEGORY(lcProject)
Q_DECLARE_LOGGING_CATEGORY(lcServerBackend)
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)
Q_DECLARE_LOGGING_CATEGORY(lcEmbeddedBackend)
Q_DECLARE_LOGGING_CATEGORY(lcEmbeddedModel)
