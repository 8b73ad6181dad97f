// Value: a dynamically typed value (null, bool, integer, float, string, list,
// record or error) for data whose shape is decided at run time, such as the
// key/value metadata of errors and the fields of log records.
//
// Records keep their fields in insertion order. Values are immutable in
// practice and cheap enough to copy for metadata-sized data.
#ifndef OSTREL_INTERNAL_BASE_VALUE_H_
#define OSTREL_INTERNAL_BASE_VALUE_H_

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace ostrel {

class Value {
 public:
  using List = std::vector<Value>;
  using Record = std::vector<std::pair<std::string, Value>>;

  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kRecord, kError };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  Value(double f) : v_(f) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(List l) : v_(std::move(l)) {}  // NOLINT
  Value(Record r) : v_(std::move(r)) {}  // NOLINT
  // An error is kept as an error (written as its text); no error is null.
  Value(const Error& err);  // NOLINT
  template <typename E>
    requires(std::derived_from<E, ErrorNode>)
  Value(const E& err) : Value(Error(err)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  const Record& as_record() const { return std::get<Record>(v_); }
  const Error& as_error() const { return std::get<Error>(v_); }

  // The value of a record's field, or nullptr.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Record, Error> v_;
};

// %v of a value: null as "<nil>", lists as "[a b]", records as "map[k:v]"
// in field order, errors as their text. (A template, so that values convertible to Value keep
// their own form.)
FormatArg FormatValueText(const Value& v);
template <std::same_as<Value> T>
FormatArg FormatValue(const T& v) {
  return FormatValueText(v);
}

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_VALUE_H_
