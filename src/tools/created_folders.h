#pragma once

#include <QString>

#include <vector>

namespace qm {

// The folders made for a file that is about to be written, taken back unless kept: a write that
// fails leaves no empty folders behind. Move-only.
class CreatedFolders final {
public:
    // Makes `folder` with every missing parent, or throws ToolError naming `displayPath` and the
    // system's reason (what it made by then is removed again).
    static CreatedFolders make(const QString& folder, const QString& displayPath);

    CreatedFolders(CreatedFolders&& other) noexcept;
    CreatedFolders& operator=(CreatedFolders&&) = delete;
    CreatedFolders(const CreatedFolders&) = delete;
    CreatedFolders& operator=(const CreatedFolders&) = delete;
    // Removes the folders made, deepest first, unless kept; a folder something was put in stays.
    ~CreatedFolders();

    // The write went through: the folders stay.
    void keep() { m_made.clear(); }

private:
    CreatedFolders() = default;
    std::vector<QByteArray> m_made; // native paths, outermost first
};

} // namespace qm
