#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace qm::engine {

// A non-owning reference to a callable: cheap to pass to hot loops, never allocates.
// The referenced callable must outlive every call.
template<class Signature>
class FunctionRef;

template<class R, class... Args>
class FunctionRef<R(Args...)>
{
public:
    template<class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F &&f) // NOLINT: implicit by design
        : m_object(const_cast<void *>(static_cast<const void *>(std::addressof(f))))
        , m_call([](void *object, Args... args) -> R {
            return (*static_cast<std::remove_reference_t<F> *>(object))(std::forward<Args>(args)...);
        })
    {
    }

    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void *m_object;
    R (*m_call)(void *, Args...);
};

} // namespace qm::engine
