// Printf-style formatting with the verbs and text forms the system's messages
// are written in.
//
// Verbs: %v (default form), %s, %d, %q (double-quoted with escapes; of an
// integer, a single-quoted character), %x/%X (hex of numbers and of string
// bytes), %o/%O/%b, %c, %U, %t, %T (type name), %e/%f/%g/%E/%G, %w (in
// `Errorf` only: like %v, and wraps the argument), %%. Flags "+-# 0", width,
// precision, "*" and explicit argument indexes "%[2]d" work as in C's printf
// family, with these text forms:
//   - %v of a list is "[a b]", of a map "map[k:v k2:v2]" with sorted keys, of a
//     float the shortest text that reads back as the same number ("1e+06",
//     "0.1"), of an error its text, of a `Duration` its duration text; the
//     verb applies to each element ("%q" of a list gives `["a" "b"]`).
//   - %q escapes like a Go string literal: \n, \t, \", \\, \xNN for bytes
//     that are not valid UTF-8, \u/\U for non-printable characters; printable
//     non-ASCII characters are kept ("%+q" escapes them too).
//   - Mismatches are written into the text, not thrown: "%!d(string=x)" for a
//     wrong verb, "%!d(MISSING)" for a missing argument, "%!(EXTRA int=1)" for
//     unused ones.
//
// Any type formats if it is an arithmetic type, a string, an `Error`, a range
// (list), a map, has a `String()` method, or has an ADL-found
// `FormatArg FormatValue(const T&)` that says how.
#ifndef OSTREL_INTERNAL_BASE_FORMAT_H_
#define OSTREL_INTERNAL_BASE_FORMAT_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace ostrel {

// The name of T as "%T" prints it ("string", "int64", "[]string", ...).
template <typename T>
std::string TypeNameOf();

std::string DemangledTypeName(const std::type_info& info);

// One argument of a formatting call, in a type-erased form. A FormatArg may
// refer to the caller's string data: it lives only as long as the call.
class FormatArg {
 public:
  enum class Kind : uint8_t {
    kNil,      // no value (a null pointer, a nil error)
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,   // text
    kBytes,    // a byte list: %s prints it as text, %v as numbers
    kError,
    kList,
    kMap,      // elements alternate key, value; sorted by key
    kPointer,
    kText,     // a value known only by its String() text
  };

  FormatArg() = default;

  template <typename T>
  FormatArg(const T& value);  // NOLINT: implicit by design.

  // A value that prints as `text` for %v, %s, %q and %x, and as the integer
  // `number` for the other integer verbs (a duration, an enum with names).
  static FormatArg Stringer(std::string text, int64_t number, std::string (*type_name)());
  // A value that prints only as its text.
  static FormatArg Text(std::string text, std::string (*type_name)());

  Kind kind() const { return kind_; }
  // The error of a kError argument.
  const Error& error() const { return err_; }
  std::string TypeName() const;

 private:
  friend class Printer;
  friend Error ErrorfArgs(std::string_view, std::span<const FormatArg>);

  Kind kind_ = Kind::kNil;
  bool has_text_ = false;  // text_ replaces the value for %v %s %q %x %X
  int float_bits_ = 64;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double f_;
    const void* p_;
  };
  std::string_view str_;            // kString, kBytes
  std::string text_;                // kText and stringers; owned string data
  Error err_;                       // kError
  std::vector<FormatArg> elems_;    // kList, kMap
  std::string (*type_name_)() = nullptr;
};

// Formats `args` by `format`.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args);

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

// The text of %q: `s` in double quotes with Go-style escapes.
std::string Quote(std::string_view s);
// As Quote, but every non-ASCII character is escaped too.
std::string QuoteToASCII(std::string_view s);
// The shortest text of `value` that reads back as the same number, as %v
// writes it; `bits` is 32 for a float, 64 for a double.
std::string FormatFloat(double value, char verb, int precision, int bits);

// ---------------------------------------------------------------------------
// Implementation details.

namespace format_internal {

template <typename T>
concept HasFormatValue = requires(const T& v) {
  { FormatValue(v) } -> std::same_as<FormatArg>;
};
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;
template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
std::string IntTypeName() {
  if constexpr (std::is_same_v<T, char>) return "uint8";
  if constexpr (std::is_signed_v<T>) {
    if constexpr (std::is_same_v<T, int>) return "int";
    return "int" + std::to_string(sizeof(T) * 8);
  } else {
    return "uint" + std::to_string(sizeof(T) * 8);
  }
}

}  // namespace format_internal

template <typename T>
std::string TypeNameOf() {
  using U = std::remove_cvref_t<T>;
  using namespace format_internal;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return IntTypeName<U>();
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (StringLike<U> && !std::is_pointer_v<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "string";
  } else if constexpr (MapLike<U>) {
    return "map[" + TypeNameOf<typename U::key_type>() + "]" + TypeNameOf<typename U::mapped_type>();
  } else if constexpr (std::ranges::range<U>) {
    return "[]" + TypeNameOf<std::ranges::range_value_t<U>>();
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeNameOf<std::remove_pointer_t<U>>();
  } else {
    return DemangledTypeName(typeid(U));
  }
}

template <typename T>
FormatArg::FormatArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  using namespace format_internal;
  type_name_ = &TypeNameOf<U>;
  if constexpr (HasFormatValue<U>) {
    *this = FormatValue(value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    kind_ = Kind::kNil;
  } else if constexpr (std::is_convertible_v<const U&, Error>) {
    err_ = value;
    kind_ = err_ ? Kind::kError : Kind::kNil;
  } else if constexpr (HasString<U>) {
    kind_ = Kind::kText;
    text_ = value.String();
    has_text_ = true;
  } else if constexpr (std::is_same_v<U, bool>) {
    kind_ = Kind::kBool;
    b_ = value;
  } else if constexpr (std::is_enum_v<U>) {
    kind_ = Kind::kInt;
    i_ = static_cast<int64_t>(value);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && !std::is_same_v<U, char>) {
    kind_ = Kind::kInt;
    i_ = value;
  } else if constexpr (std::is_integral_v<U>) {
    kind_ = Kind::kUint;
    u_ = static_cast<uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    kind_ = Kind::kFloat;
    f_ = static_cast<double>(value);
    float_bits_ = std::is_same_v<U, float> ? 32 : 64;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (value == nullptr) {
      kind_ = Kind::kNil;
    } else {
      kind_ = Kind::kString;
      str_ = value;
    }
  } else if constexpr (StringLike<U>) {
    kind_ = Kind::kString;
    str_ = std::string_view(value);
  } else if constexpr (std::is_pointer_v<U>) {
    kind_ = value == nullptr ? Kind::kNil : Kind::kPointer;
    p_ = value;
  } else if constexpr (MapLike<U>) {
    kind_ = Kind::kMap;
    std::vector<std::pair<const typename U::key_type*, const typename U::mapped_type*>> sorted;
    for (const auto& [k, v] : value) sorted.emplace_back(&k, &v);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    elems_.reserve(sorted.size() * 2);
    for (const auto& [k, v] : sorted) {
      elems_.emplace_back(*k);
      elems_.emplace_back(*v);
    }
  } else if constexpr (std::ranges::range<U>) {
    using E = std::remove_cvref_t<std::ranges::range_value_t<U>>;
    if constexpr ((std::is_same_v<E, uint8_t> || std::is_same_v<E, std::byte>) &&
                  std::ranges::contiguous_range<U>) {
      kind_ = Kind::kBytes;
      str_ = std::string_view(reinterpret_cast<const char*>(std::ranges::data(value)), std::ranges::size(value));
    } else {
      kind_ = Kind::kList;
      for (const auto& e : value) elems_.emplace_back(e);
    }
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it String() or FormatValue()");
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return SprintfArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return ErrorfArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_FORMAT_H_
