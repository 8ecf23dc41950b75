#pragma once
// A small value-or-error type: failures cross module boundaries as values.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace norvelle {

struct Error {
    std::string message;
};

// E: the failure's type; Error unless a caller needs more than a message.
template <class T, class E = Error>
class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(E error) : v_(std::move(error)) {}

    // Index 0 is the value. Reading the side that is not held throws std::bad_variant_access.
    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E>
class Expected<void, E> {
public:
    Expected() = default;
    Expected(E error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

using Status = Expected<void>;

}  // namespace norvelle
