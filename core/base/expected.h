// A value or the reason there is none: the engine's way to hand back a
// recoverable failure without an exception or an out-parameter.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

// The error half of an Expected, so that `return Failure{"..."};` reads as what it is.
struct Failure {
    std::string message;
};

template <class T>
class Expected {
    static_assert(!std::is_same_v<std::decay_t<T>, Failure>, "Expected of a Failure");

public:
    Expected(T value) : _state(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
    Expected(Failure failure)                                                // NOLINT: implicit
        : _state(std::in_place_index<1>, std::move(failure)) {}

    bool has_value() const { return _state.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Asking a failure for its value is a programming error, reported as one.
    T& value() & { return _checked(); }
    const T& value() const& { return const_cast<Expected*>(this)->_checked(); }
    T&& value() && { return std::move(_checked()); }
    T value_or(T fallback) const { return has_value() ? std::get<0>(_state) : fallback; }

    // Empty for a value.
    const std::string& error() const {
        static const std::string none;
        return has_value() ? none : std::get<1>(_state).message;
    }

    T& operator*() & { return std::get<0>(_state); }
    const T& operator*() const& { return std::get<0>(_state); }
    T* operator->() { return &std::get<0>(_state); }
    const T* operator->() const { return &std::get<0>(_state); }

private:
    T& _checked() {
        if (!has_value()) throw std::logic_error("no value: " + std::get<1>(_state).message);
        return std::get<0>(_state);
    }

    std::variant<T, Failure> _state;
};

}  // namespace core
