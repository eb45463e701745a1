#pragma once

#include <stdexcept>
#include <string>

namespace qm::runtime {

// A tokenizer folder or file that cannot be used (missing, unreadable, malformed, unsupported).
class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A chat template that does not parse, or fails while rendering (raise_exception included).
// line and column are 1-based positions in the template source; 0 when unknown.
class TemplateError : public std::runtime_error {
public:
    TemplateError(const std::string& message, int line, int column)
        : std::runtime_error(line > 0 ? "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message
                                      : message)
        , m_message(message)
        , m_line(line)
        , m_column(column)
    {
    }

    // The message without the position prefix.
    const std::string& message() const { return m_message; }
    int line() const { return m_line; }
    int column() const { return m_column; }

private:
    std::string m_message;
    int m_line;
    int m_column;
};

// The model folder holds no chat template (no chat_template.jinja, no "chat_template" in
// tokenizer_config.json, no chat_template.json).
class MissingChatTemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file of a model folder that cannot be read as a regular text file.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace qm::runtime
