/*
 * Holds either a result or an Error, so that a caller tests the object before it reads one side.
 * The general form keeps both in a variant; the void form keeps just an optional error, and its
 * default state means success.
 */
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

template <class T>
class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(Error error) : v_(std::move(error)) {}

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

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    // Call only after a failed test: dereferencing an empty optional is undefined and does not
    // throw.
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

using Status = Expected<void>;

}  // namespace norvelle
