#pragma once

#include "model/conversation.h"

#include <QString>

namespace qm {

// The system prompt for a project folder ("(no project folder is open)" when the path is empty):
// the preamble with the project root, then the working rules.
QString buildSystemPrompt(const QString& projectPath);
// A new system message holding that prompt.
Message systemPromptMessage(const QString& projectPath);

} // namespace qm
