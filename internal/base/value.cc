/*
 * Holds the parts of Value that are not inline: conversion from an error, lookup of a record field
 * and rendering as text. The rendering walks nested lists and records recursively into one string,
 * which is then wrapped as a format argument.
 */
#include "internal/base/value.h"

namespace ostrel {

Value::Value(const Error& err) {
  // Without an error v_ keeps its default first alternative, so the value is null and not an empty
  // error.
  if (err) v_ = err;
}

const Value* Value::Find(std::string_view key) const {
  // as_record would throw on another kind, so such values simply have no fields.
  if (kind() != Kind::kRecord) return nullptr;
  for (const auto& [k, v] : as_record()) {
    // Fields are searched in order, so the first of two equal keys wins. The pointer refers into
    // this value and lives no longer than its record.
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

std::string ValueTypeName() { return "Value"; }

// Appends to out, so nested values share one buffer: a record with a = [1, true] gives "map[a:[1
// true]]". Strings go in unquoted, so the text cannot be parsed back reliably.
void AppendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "<nil>"; break;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::kInt: out += std::to_string(v.as_int()); break;
    case Value::Kind::kUint: out += std::to_string(v.as_uint()); break;
    case Value::Kind::kFloat: out += FormatFloat(v.as_float(), 'g', -1, 64); break;
    case Value::Kind::kString: out += v.as_string(); break;
    case Value::Kind::kError: out += v.as_error().Message(); break;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::kRecord: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_record()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        AppendText(out, e);
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace

FormatArg FormatValueText(const Value& v) {
  std::string text;
  AppendText(text, v);
  return FormatArg::Text(std::move(text), &ValueTypeName);
}

}  // namespace ostrel
