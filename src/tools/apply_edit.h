#pragma once

#include <QString>

#include <optional>

namespace qm::EditFileTool {

// The edit_file tool's input (argument keys: path, old_string, new_string, replace_all).
struct Input {
    QString path;
    QString old_string;
    QString new_string;
    std::optional<bool> replace_all; // absent counts as false
};

// The outcome of applying an edit: the complete new text, or a message for the model.
struct EditOutcome {
    std::optional<QString> newText;
    QString failure;

    bool succeeded() const { return newText.has_value(); }
};

// Applies an edit to a file's text without touching any file: the exact occurrence(s) of
// old_string, or else a unique indentation-insensitive match of its lines. The edit tool and
// the approval preview both use it, so the preview and the write agree.
EditOutcome applyEdit(const Input& input, const QString& text);

// applyEdit on a file's text as read from disk, keeping its line endings: when every line feed
// of the text follows a carriage return, the edit runs on LF text (old_string and new_string
// included) and the result gets CRLF again, so inserted lines match the file. Other texts go to
// applyEdit unchanged. The edit tool writes this result; an approval preview should show it.
EditOutcome applyEditKeepingLineEndings(const Input& input, const QString& text);

} // namespace qm::EditFileTool
