// The vocabulary in which configuration validators say what is wrong: ten
// sentinel errors, `ValidationError` (a key path and a cause), the flattening
// list `ValidationErrors`, and ready-made checks for presence, paths and
// numeric ranges.
//
// Every check returns no error or a `ValidationError` without a key path; the
// caller adds the key of the setting when it appends the result, and each
// enclosing section adds its own key, so a path grows from the inside out and
// prints as "storage.[0].name: not set".
//
// Thread safety: everything here is a pure function of its arguments (apart
// from the status call of the two path checks) or an immutable value; a
// `ValidationErrors` list is owned by the validator that builds it.
#ifndef OSTREL_INTERNAL_ERRORS_CFGERROR_CFGERROR_H_
#define OSTREL_INTERNAL_ERRORS_CFGERROR_CFGERROR_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

namespace ostrel::cfgerror {

inline const Error ErrNotSet = NewError("not set");
inline const Error ErrBlankOrEmpty = NewError("blank or empty");
inline const Error ErrDoesntExist = NewError("doesn't exist");
inline const Error ErrNotDir = NewError("not a dir");
inline const Error ErrNotFile = NewError("not a file");
inline const Error ErrNotAbsolutePath = NewError("not an absolute path");
inline const Error ErrNotUnique = NewError("not unique");
inline const Error ErrBadOrder = NewError("bad order");
inline const Error ErrNotInRange = NewError("not in range");
inline const Error ErrUnsupportedValue = NewError("not supported");

// One failure: the key path of the offending setting, outermost section
// first, and what is wrong. The cause is deliberately not unwrapped: code
// that asks which sentinel a failure carries looks at `Cause`.
class ValidationError final : public ErrorNode {
 public:
  ValidationError() = default;
  ValidationError(Error cause, std::vector<std::string> key) : Key(std::move(key)), Cause(std::move(cause)) {}

  // "a.b: cause"; the joined key alone without a cause, the cause alone
  // without a key, "" with neither.
  std::string Message() const override;
  std::string TypeName() const override { return "cfgerror.ValidationError"; }

  std::vector<std::string> Key;
  Error Cause;
};

// An ordered list of failures, itself usable as an error whose text is the
// members' texts joined with "\n".
class ValidationErrors final : public ErrorNode {
 public:
  ValidationErrors() = default;
  explicit ValidationErrors(std::vector<ValidationError> errors) : errors_(std::move(errors)) {}

  // The list extended by err filed under keys: nothing for no error; the
  // members of a (wrapped) ValidationErrors, or a (wrapped) ValidationError,
  // with keys put in front of their own paths (outer wrapping text is
  // dropped); any other error as one member with keys as its path.
  template <typename... K>
  requires(std::convertible_to<const K&, std::string_view>&&...) [[nodiscard]] ValidationErrors
      Append(const Error& err, const K&... keys) const {
    return AppendPath(err, {std::string(std::string_view(keys))...});
  }
  [[nodiscard]] ValidationErrors AppendPath(const Error& err, std::vector<std::string> keys) const;

  // No error for an empty list, else the list.
  Error AsError() const;

  std::string Message() const override;
  std::string TypeName() const override { return "cfgerror.ValidationErrors"; }

  const std::vector<ValidationError>& errors() const { return errors_; }
  bool empty() const { return errors_.empty(); }
  size_t size() const { return errors_.size(); }
  const ValidationError& operator[](size_t i) const { return errors_[i]; }
  auto begin() const { return errors_.begin(); }
  auto end() const { return errors_.end(); }

 private:
  std::vector<ValidationError> errors_;
};

// A failure with the given cause and key path.
template <typename... K>
requires(std::convertible_to<const K&, std::string_view>&&...) ValidationError
    NewValidationError(Error cause, const K&... keys) {
  return ValidationError(std::move(cause), {std::string(std::string_view(keys))...});
}

// Fails with ErrNotSet when s is empty (white space counts as set).
Error NotEmpty(std::string_view s);
// Fails with ErrBlankOrEmpty when s is empty after trimming white space.
Error NotBlank(std::string_view s);
// Fails with ErrNotSet when the list has no element.
template <typename T>
Error NotEmptySlice(const std::vector<T>& list) {
  if (list.empty()) return NewValidationError(ErrNotSet);
  return nullptr;
}

// Fails when path (followed through symbolic links) does not exist or is no
// directory; any other failure of the status call is returned unchanged.
Error DirExists(std::string_view path);
// As DirExists, but fails for a directory and accepts any other existing file.
Error FileExists(std::string_view path);
// Fails unless path begins with "/".
Error PathIsAbs(std::string_view path);

// Options of the range checks; without them both bounds are exclusive.
enum InRangeOpt : int {
  InRangeOptIncludeMin = 1,
  InRangeOptIncludeMax = 2,
};

template <typename T>
concept Numeric = std::same_as<T, int> || std::same_as<T, int64_t> || std::same_as<T, uint64_t> ||
    std::same_as<T, uint32_t> || std::same_as<T, double> || std::same_as<T, Duration>;

// Fails when val lies outside the range min..max that opts describe. A check
// fails only when its failing comparison holds, so NaN passes.
template <Numeric T, typename... O>
requires(std::same_as<O, InRangeOpt>&&...) Error InRange(T min, T max, T val, O... opts) {
  const bool include_min = ((opts == InRangeOptIncludeMin) || ...);
  const bool include_max = ((opts == InRangeOptIncludeMax) || ...);
  const bool low = val < min || (!include_min && val == min);
  const bool high = val > max || (!include_max && val == max);
  if (!low && !high) return nullptr;
  const std::string range =
      Sprintf(include_min ? "[%v" : "(%v", min) + ", " + Sprintf(include_max ? "%v]" : "%v)", max);
  return NewValidationError(Errorf("%w: %v out of %s", ErrNotInRange, val, range));
}

// Fails with ErrUnsupportedValue when value is negative.
Error IsNaturalNumber(int64_t value);

// Fails with ErrUnsupportedValue when value equals none of supported; a text
// value is shown between plain (unescaped) double quotes.
template <typename T, typename... S>
Error IsSupportedValue(const T& value, const S&... supported) {
  if (((value == supported) || ...)) return nullptr;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return NewValidationError(Errorf("%w: \"%v\"", ErrUnsupportedValue, value));
  } else {
    return NewValidationError(Errorf("%w: %v", ErrUnsupportedValue, value));
  }
}

// One numeric value offering comparisons against bounds.
template <Numeric T>
class numeric {  // NOLINT: the name the validators know it by.
 public:
  explicit numeric(T value) : value_(value) {}

  Error LessThan(T bound) const {
    if (value_ >= bound) return NewValidationError(Errorf("%w: %v is not less than %v", ErrNotInRange, value_, bound));
    return nullptr;
  }
  Error GreaterThan(T bound) const {
    if (value_ <= bound)
      return NewValidationError(Errorf("%w: %v is not greater than %v", ErrNotInRange, value_, bound));
    return nullptr;
  }
  Error GreaterOrEqual(T bound) const {
    if (value_ < bound) {
      return NewValidationError(Errorf("%w: %v is not greater than or equal to %v", ErrNotInRange, value_, bound));
    }
    return nullptr;
  }
  template <typename... O>
  Error InRange(T min, T max, O... opts) const {
    return cfgerror::InRange(min, max, value_, opts...);
  }

 private:
  T value_;
};

template <Numeric T>
numeric<T> NumericOf(T value) {
  return numeric<T>(value);
}

}  // namespace ostrel::cfgerror

#endif  // OSTREL_INTERNAL_ERRORS_CFGERROR_CFGERROR_H_
