// The decoders of a configuration's two text forms, for any record that
// declares its keys in `Fields`: the TOML file and the JSON object that a
// configuration program prints. Both walk the records' `Fields` descriptions
// and replace only the keys the text gives. The server's and the router's
// configurations are both read through them.
//
// A record's `Fields(v)` calls, for each member, `v.Field(key, &R::member)`
// or `v.Field(key, json_name, &R::member)` when the JSON name differs; a
// record whose JSON names are field names matched regardless of letter case
// sets `static constexpr bool kJSONFieldNames = true`. Members may be
// strings, booleans, signed and unsigned 64-bit and unsigned 32-bit
// integers, floats, durations, TLS versions, records, and optionals and
// lists of these.
//
// Thread safety: the decoders keep no state; each writes only the record it
// is given.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_FIELDS_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_FIELDS_H_

#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::config {

// Decodes TOML text into record. A syntax error, a value of the wrong type
// or a number out of an integer key's range fails the whole decode with a
// TomlDecodeError (record may then be half-written); keys the record lacks
// are ignored.
template <typename R>
Error DecodeTOMLRecord(std::string_view text, R& record);

// Lays one JSON object over record, key by key, with the records' JSON
// names. null for the whole text changes nothing. A JSON list replaces the
// list as a whole; null empties a list and leaves any other value alone,
// but a null element of a list of records fails (the record would be
// absent).
template <typename R>
Error DecodeJSONRecord(std::string_view text, R& record);

// DecodeJSONRecord with every member name matched regardless of letter case,
// whatever its record declares.
template <typename R>
Error DecodeJSONRecordFolded(std::string_view text, R& record);

namespace decode_internal {

// Accepts any field declaration; used only to recognise records.
struct ProbeVisitor {
  template <typename C, typename M>
  void Field(std::string_view, M C::*) {}
  template <typename C, typename M>
  void Field(std::string_view, std::string_view, M C::*) {}
};

template <typename T>
concept Record = requires(ProbeVisitor& v) {
  T::Fields(v);
};

template <typename T>
constexpr bool kIsOptional = false;
template <typename T>
constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T>
constexpr bool kIsVector = false;
template <typename T>
constexpr bool kIsVector<std::vector<T>> = true;

// Whether the record's JSON names are field names matched regardless of case.
template <typename T>
constexpr bool FoldsJSONNames() {
  if constexpr (requires { T::kJSONFieldNames; }) {
    return T::kJSONFieldNames;
  } else {
    return false;
  }
}

std::string Child(const std::string& path, std::string_view key);
std::string Index(const std::string& path, size_t i);

// Values of the text forms that are no scalar of their own: durations and
// TLS versions are strings in both forms. Secrets never reach an error text:
// only these two parse failures quote what the file said.
Error ParseText(std::string_view text, Duration& out, const std::string& path);
Error ParseText(std::string_view text, TLSVersion& out, const std::string& path);

// A value the record cannot take, as the reader's decode error at the
// value's place.
Error TomlValueError(const toml::node& node, const std::string& path, std::string description);
Error WrongToml(const toml::node& node, std::string_view want, const std::string& path);
Error TomlSyntaxError(const toml::parse_error& e);

using Json = nlohmann::json;

Error WrongJson(const Json& j, std::string_view want, const std::string& path);
bool EqualFold(std::string_view a, std::string_view b);
// The JSON reader's failure without the excerpt of the text it read, which
// would copy part of the program's output (secrets included) into the error.
Error JsonParseError(const nlohmann::json::exception& e);

// The unsigned integer types a record may hold, with their range check.
template <typename T>
constexpr bool kIsUnsigned = std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t>;

template <typename T>
Error FromToml(const toml::node& node, T& out, const std::string& path);

template <typename R>
class TomlRecordDecoder {
 public:
  TomlRecordDecoder(const toml::table& table, R& record, const std::string& path)
      : table_(table), record_(record), path_(path) {}

  template <typename C, typename M>
  void Field(std::string_view key, M C::*member) {
    Field(key, key, member);
  }
  template <typename C, typename M>
  void Field(std::string_view key, std::string_view /*json*/, M C::*member) {
    if (err_) return;
    const toml::node* node = table_.get(key);
    if (node == nullptr) return;
    err_ = FromToml(*node, static_cast<C&>(record_).*member, Child(path_, key));
  }

  Error err() const { return err_; }

 private:
  const toml::table& table_;
  R& record_;
  const std::string& path_;
  Error err_;
};

template <typename T>
Error FromToml(const toml::node& node, T& out, const std::string& path) {
  if constexpr (Record<T>) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return WrongToml(node, "table", path);
    TomlRecordDecoder<T> decoder(*table, out, path);
    T::Fields(decoder);
    return decoder.err();
  } else if constexpr (std::is_same_v<T, std::string>) {
    const auto* v = node.as_string();
    if (v == nullptr) return WrongToml(node, "string", path);
    out = v->get();
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto* v = node.as_boolean();
    if (v == nullptr) return WrongToml(node, "boolean", path);
    out = v->get();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    const auto* v = node.as_integer();
    if (v == nullptr) return WrongToml(node, "integer", path);
    out = v->get();
  } else if constexpr (kIsUnsigned<T>) {
    const auto* v = node.as_integer();
    if (v == nullptr) return WrongToml(node, "integer", path);
    if (v->get() < 0) {
      return TomlValueError(node, path, Sprintf("%s: negative value %d for an unsigned integer", path, v->get()));
    }
    if (static_cast<uint64_t>(v->get()) > std::numeric_limits<T>::max()) {
      return TomlValueError(node, path, Sprintf("%s: %d overflows an unsigned %d-bit integer", path, v->get(),
                                                std::numeric_limits<T>::digits));
    }
    out = static_cast<T>(v->get());
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* f = node.as_floating_point()) {
      out = f->get();
    } else if (const auto* i = node.as_integer()) {
      out = static_cast<double>(i->get());
    } else {
      return WrongToml(node, "float", path);
    }
  } else if constexpr (std::is_same_v<T, Duration> || std::is_same_v<T, TLSVersion>) {
    const auto* v = node.as_string();
    if (v == nullptr) return WrongToml(node, "string", path);
    if (Error err = ParseText(v->get(), out, path)) return TomlValueError(node, path, err.Message());
  } else if constexpr (kIsOptional<T>) {
    typename T::value_type value{};
    if (Error err = FromToml(node, value, path)) return err;
    out = std::move(value);
  } else if constexpr (kIsVector<T>) {
    const toml::array* array = node.as_array();
    if (array == nullptr) return WrongToml(node, "array", path);
    T list;
    list.reserve(array->size());
    for (size_t i = 0; i < array->size(); ++i) {
      typename T::value_type elem{};
      if (Error err = FromToml(*array->get(i), elem, Index(path, i))) return err;
      list.push_back(std::move(elem));
    }
    out = std::move(list);
  } else {
    static_assert(sizeof(T) == 0, "no TOML form for this member type");
  }
  return nullptr;
}

template <bool kFoldAll, typename T>
Error FromJson(const Json& j, T& out, const std::string& path);

template <bool kFoldAll, typename R>
class JsonRecordDecoder {
 public:
  JsonRecordDecoder(const Json& object, R& record, const std::string& path)
      : object_(object), record_(record), path_(path) {}

  template <typename C, typename M>
  void Field(std::string_view key, M C::*member) {
    Field(key, key, member);
  }
  template <typename C, typename M>
  void Field(std::string_view /*toml*/, std::string_view name, M C::*member) {
    if (err_) return;
    const Json* value = Find(name);
    if (value == nullptr) return;
    err_ = FromJson<kFoldAll>(*value, static_cast<C&>(record_).*member, Child(path_, name));
  }

  Error err() const { return err_; }

 private:
  // The exact name first; for records known by field names, any spelling.
  const Json* Find(std::string_view name) const {
    if (auto it = object_.find(name); it != object_.end()) return &*it;
    if constexpr (kFoldAll || FoldsJSONNames<R>()) {
      for (auto it = object_.begin(); it != object_.end(); ++it) {
        if (EqualFold(it.key(), name)) return &*it;
      }
    }
    return nullptr;
  }

  const Json& object_;
  R& record_;
  const std::string& path_;
  Error err_;
};

template <bool kFoldAll, typename T>
Error FromJson(const Json& j, T& out, const std::string& path) {
  if constexpr (kIsOptional<T> || kIsVector<T>) {
    // null empties a list (an absent list for optional ones).
    if (j.is_null()) {
      out = T{};
      return nullptr;
    }
  }
  if (j.is_null()) return nullptr;

  if constexpr (Record<T>) {
    if (!j.is_object()) return WrongJson(j, "object", path);
    JsonRecordDecoder<kFoldAll, T> decoder(j, out, path);
    T::Fields(decoder);
    return decoder.err();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return WrongJson(j, "string", path);
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return WrongJson(j, "boolean", path);
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (j.is_number_unsigned()) {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Errorf("%s: %d overflows a signed 64-bit integer", path, u);
      }
      out = static_cast<int64_t>(u);
    } else if (j.is_number_integer()) {
      out = j.get<int64_t>();
    } else {
      return WrongJson(j, "integer", path);
    }
  } else if constexpr (kIsUnsigned<T>) {
    if (j.is_number_unsigned()) {
      const uint64_t u = j.get<uint64_t>();
      if (u > std::numeric_limits<T>::max()) {
        return Errorf("%s: %d overflows an unsigned %d-bit integer", path, u, std::numeric_limits<T>::digits);
      }
      out = static_cast<T>(u);
    } else if (j.is_number_integer()) {
      return Errorf("%s: negative value %d for an unsigned integer", path, j.get<int64_t>());
    } else {
      return WrongJson(j, "integer", path);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return WrongJson(j, "number", path);
    out = j.get<double>();
  } else if constexpr (std::is_same_v<T, Duration> || std::is_same_v<T, TLSVersion>) {
    if (!j.is_string()) return WrongJson(j, "string", path);
    return ParseText(j.get_ref<const std::string&>(), out, path);
  } else if constexpr (kIsOptional<T>) {
    typename T::value_type value{};
    if (Error err = FromJson<kFoldAll>(j, value, path)) return err;
    out = std::move(value);
  } else if constexpr (kIsVector<T>) {
    if (!j.is_array()) return WrongJson(j, "array", path);
    T list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type elem{};
      if constexpr (Record<typename T::value_type>) {
        if (j[i].is_null()) return WrongJson(j[i], "object", Index(path, i));
      }
      if (Error err = FromJson<kFoldAll>(j[i], elem, Index(path, i))) return err;
      list.push_back(std::move(elem));
    }
    out = std::move(list);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
  return nullptr;
}

template <bool kFoldAll, typename R>
Error DecodeJSON(std::string_view text, R& record) {
  Json j;
  // As for TOML: the JSON reader's exceptions stop here.
  try {
    j = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return JsonParseError(e);
  }
  if (!j.is_null() && !j.is_object()) return Errorf("expected a JSON object, got %s", j.type_name());
  return FromJson<kFoldAll>(j, record, "");
}

}  // namespace decode_internal

template <typename R>
Error DecodeTOMLRecord(std::string_view text, R& record) {
  toml::table table;
  // The TOML library reports syntax errors only by exception; none leaves
  // this function.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return decode_internal::TomlSyntaxError(e);
  }
  return decode_internal::FromToml(table, record, "");
}

template <typename R>
Error DecodeJSONRecord(std::string_view text, R& record) {
  return decode_internal::DecodeJSON<false>(text, record);
}

template <typename R>
Error DecodeJSONRecordFolded(std::string_view text, R& record) {
  return decode_internal::DecodeJSON<true>(text, record);
}

}  // namespace ostrel::config

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_FIELDS_H_
