/*
 * Returns success or failure as a value that the compiler warns about when ignored. The general
 * form tells the two apart by the variant's index, the void form by a flag.
 */
#pragma once
// Result<T>: a value or a complete human-readable error sentence.
#include <string>
#include <utility>
#include <variant>

namespace zv {

struct Error {
  std::string message;
};

// `return fail("Cannot read the file.");` converts into any Result<T>.
inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first: on a failed result std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Throws in the same way when the result holds a value.
  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// There is no value to store, so error() on a success gives an empty string here instead of
// throwing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.message; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  // Kept apart from the message, so a failure with an empty message is still a failure.
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace zv
