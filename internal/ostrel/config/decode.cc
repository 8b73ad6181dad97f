#include "internal/ostrel/config/decode.h"

#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/format.h"

namespace ostrel::config {
namespace {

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

std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string Index(const std::string& path, size_t i) { return Child(path, Sprintf("[%d]", i)); }

// Values of the text forms that are no scalar of their own: durations and
// TLS versions are strings in both forms. Secrets never reach an error text:
// only these two parse failures quote what the file said.
Error ParseText(std::string_view text, Duration& out, const std::string& path) {
  auto d = ParseDuration(text);
  if (!d) return Errorf("%s: %w", path, d.error());
  out = *d;
  return nullptr;
}

Error ParseText(std::string_view text, TLSVersion& out, const std::string& path) {
  auto v = TLSVersion::Parse(text);
  if (!v) return Errorf("%s: %w", path, v.error());
  out = *v;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TOML

std::string_view TomlTypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

// A value the record cannot take, as the reader's decode error at the
// value's place. Paths are made of record keys and "[i]", never of a key
// holding a dot, so the dots separate the segments.
Error TomlValueError(const toml::node& node, const std::string& path, std::string description) {
  std::vector<std::string> key;
  for (size_t start = 0; !path.empty();) {
    const size_t dot = path.find('.', start);
    key.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const toml::source_position& at = node.source().begin;
  return TomlDecodeError(std::move(description), at.line, at.column, std::move(key));
}

Error WrongToml(const toml::node& node, std::string_view want, const std::string& path) {
  return TomlValueError(node, path, Sprintf("%s: expected %s, got %s", path, want, TomlTypeName(node)));
}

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
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    const auto* v = node.as_integer();
    if (v == nullptr) return WrongToml(node, "integer", path);
    if (v->get() < 0) {
      return TomlValueError(node, path, Sprintf("%s: negative value %d for an unsigned integer", path, v->get()));
    }
    out = static_cast<uint64_t>(v->get());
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

// ---------------------------------------------------------------------------
// JSON

using Json = nlohmann::json;

Error WrongJson(const Json& j, std::string_view want, const std::string& path) {
  return Errorf("%s: expected %s, got %s", path, want, j.type_name());
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <typename T>
Error FromJson(const Json& j, T& out, const std::string& path);

template <typename R>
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
    err_ = FromJson(*value, static_cast<C&>(record_).*member, Child(path_, name));
  }

  Error err() const { return err_; }

 private:
  // The exact name first; for records known by field names, any spelling.
  const Json* Find(std::string_view name) const {
    if (auto it = object_.find(name); it != object_.end()) return &*it;
    if constexpr (FoldsJSONNames<R>()) {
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

template <typename T>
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
    JsonRecordDecoder<T> decoder(j, out, path);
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
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (j.is_number_unsigned()) {
      out = j.get<uint64_t>();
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
    if (Error err = FromJson(j, value, path)) return err;
    out = std::move(value);
  } else if constexpr (kIsVector<T>) {
    if (!j.is_array()) return WrongJson(j, "array", path);
    T list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type elem{};
      if (Error err = FromJson(j[i], elem, Index(path, i))) return err;
      list.push_back(std::move(elem));
    }
    out = std::move(list);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
  return nullptr;
}

// The reader's message without its internal prefix and without the "last
// read" excerpt, which would copy part of the program's output (secrets
// included) into the error.
std::string JsonParseMessage(const nlohmann::json::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (const size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  if (const size_t cut = msg.find("; last read:"); cut != std::string_view::npos) msg = msg.substr(0, cut);
  return std::string(msg);
}

}  // namespace

Error DecodeTOML(std::string_view text, Cfg& cfg) {
  toml::table table;
  // The TOML library reports syntax errors only by exception; none leaves
  // this function.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return TomlDecodeError(std::string(e.description()), e.source().begin.line, e.source().begin.column);
  }
  return FromToml(table, cfg, "");
}

Error DecodeJSON(std::string_view text, Cfg& cfg) {
  Json j;
  // As for TOML: the JSON reader's exceptions stop here.
  try {
    j = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return NewError(JsonParseMessage(e));
  }
  if (!j.is_null() && !j.is_object()) return Errorf("expected a JSON object, got %s", j.type_name());
  return FromJson(j, cfg, "");
}

}  // namespace ostrel::config
