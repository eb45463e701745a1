#pragma once

#include <utility>

namespace qm {

// A value that a view binds from the application state and that is acted on only when it
// changes: the first value a binding writes is recorded, not acted on.
template <typename T>
class WatchedValue final {
public:
    enum class Update { unchanged, first, changed };

    Update set(T value)
    {
        if (m_set && value == m_value)
            return Update::unchanged;
        const Update update = m_set ? Update::changed : Update::first;
        m_set = true;
        m_value = std::move(value);
        return update;
    }

    const T& value() const { return m_value; }

private:
    T m_value{};
    bool m_set = false;
};

} // namespace qm
