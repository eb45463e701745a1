#include "platform/logging.h"

Q_LOGGING_CATEGORY(lcApp, "quillmoor.app")
Q_LOGGING_CATEGORY(lcStore, "quillmoor.store")
Q_LOGGING_CATEGORY(lcSettings, "quillmoor.settings")
Q_LOGGING_CATEGORY(lcAgentLoop, "quillmoor.agent-loop")
Q_LOGGING_CATEGORY(lcAgentSession, "quillmoor.agent-session")
Q_LOGGING_CATEGORY(lcTools, "quillmoor.tools")
Q_LOGGING_CATEGORY(lcPreviewProbe, "quillmoor.preview-probe")
Q_LOGGING_CATEGORY(lcProject, "quillmoor.project")
Q_LOGGING_CATEGORY(lcServerBackend, "quillmoor.server-backend")
Q_LOGGING_CATEGORY(lcDiscovery, "quillmoor.discovery")
Q_LOGGING_CATEGORY(lcEmbeddedBackend, "quillmoor.embedded-backend")
Q_LOGGING_CATEGORY(lcEmbeddedModel, "quillmoor.embedded-model")
