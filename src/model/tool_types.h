#pragma once

#include "model/conversation.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace qm {

class CancellationToken;
class GitServicing;
class FileBackupService;

// How the loop gates a call of a tool. Raw values are the case names.
enum class RiskLevel { read, write, execute, destructive };

QString riskLevelText(RiskLevel level);
std::optional<RiskLevel> riskLevelFromText(QStringView text);

// The raw bytes of one JSON Schema object, kept exactly as written (key order matters to models).
struct JSONSchema {
    QByteArray raw;
    bool operator==(const JSONSchema&) const = default;
};

// A file as an approval preview showed it: whether it existed, the SHA-256 of its bytes, and
// where the path led (see fileLocation() in src/tools), so a link swapped in since is noticed.
struct ShownFile {
    bool existed = false;
    QByteArray sha256;
    QByteArray location;
    bool operator==(const ShownFile&) const = default;
};

// What every tool call is given.
struct ToolContext {
    QString projectRoot; // absolute folder path; "/" when the session has no project
    std::shared_ptr<GitServicing> git;
    std::shared_ptr<FileBackupService> fileBackup;
    // For a file change the user approved from a preview: the file as the preview showed it. The
    // tool writes nothing when the file is no longer so.
    std::optional<ShownFile> shownFile;
};

// Thrown by a tool's invoke for failures that are not the tool's expected ones (for example
// arguments that do not decode); the loop turns it into a "Tool error: " result.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One tool as offered to a model. `invoke` runs on the caller's thread, may block, observes the
// cancellation token, returns expected failures as results with isError set and throws ToolError
// (or any std::exception) for the rest.
struct AnyToolDefinition {
    using Invoke = std::function<ToolResult(const QByteArray& arguments, const ToolContext& context,
                                            const CancellationToken& cancel)>;
    QString name;
    QString description;
    RiskLevel riskLevel = RiskLevel::read;
    JSONSchema schema;
    Invoke invoke;
};

// A proposed change of one file, as whole texts.
struct DiffPayload {
    QString path;
    QString before;
    QString after;
    bool operator==(const DiffPayload&) const = default;
};

// One tool call waiting for the user's decision. Requests are equal when their ids are.
struct ToolApprovalRequest {
    QUuid id;
    ToolCall call;
    RiskLevel riskLevel = RiskLevel::execute;
    std::optional<DiffPayload> diffPreview;

    bool operator==(const ToolApprovalRequest& other) const { return id == other.id; }
};

} // namespace qm
