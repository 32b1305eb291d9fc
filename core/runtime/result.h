/*
 * Holds either a success value or an error in one object, with Err as the wrapper that picks the
 * error side at construction. Callers test ok() first and then read value() or error(), and each
 * accessor asserts that its side is the one held. The void form stores no value, just an optional
 * error, so an empty optional means success.
 */
#pragma once
// A value or a typed error. Every fallible operation of the system returns one;
// C++20 has no std::expected.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestavon::rt {

// Wraps an error so that Result<T, E> can be built from it even where T and E
// are the same type.
template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Lets a value be built in place from anything T can be constructed from, such as a string
    // literal for a std::string. Result itself is excluded, so that copies and moves still go to
    // the copy and move constructors.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    // F may differ from E as long as E can be constructed from it.
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Copies the held value, so T must be copyable. The fallback expression is evaluated by the
    // caller even on success.
    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    // Accessed by index, not by type, because T and E may be the same type.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class F>
    Result(Err<F> e) : e_(std::move(e.error)) {}

    bool ok() const noexcept { return !e_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    E& error() & { assert(!ok()); return *e_; }
    const E& error() const& { assert(!ok()); return *e_; }
    E&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<E> e_;
};

// Success of a Result<void, E>.
template <class E>
Result<void, E> ok() {
    return {};
}

}  // namespace kestavon::rt
