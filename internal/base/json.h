// JSON text in the exact form the system's peers and log readers expect:
// strings escape <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029 as
// \u2028/\u2029, control characters as \n, \t, \b, ... or \u00XX, and
// invalid UTF-8 as \ufffd; floats are written in their shortest form, with an
// exponent below 1e-6 and from 1e21 ("1e-7", "1e+21"); records keep their
// field order.
#ifndef OSTREL_INTERNAL_BASE_JSON_H_
#define OSTREL_INTERNAL_BASE_JSON_H_

#include <string>
#include <string_view>

#include "internal/base/value.h"

namespace ostrel::json {

// Appends s as a JSON string.
void AppendString(std::string& out, std::string_view s);

// Appends the JSON text of v. An error is written as its text; a NaN or
// infinite float as the string "NaN", "+Inf" or "-Inf".
void Append(std::string& out, const Value& v);

std::string Marshal(const Value& v);

// The JSON text of v with every member of a list or record on a line of its
// own, begun with prefix and one indent per level of nesting, and ": "
// after each key; empty lists and records stay "[]" and "{}". Lines after
// the first begin with prefix; no line break follows the text. With an
// empty prefix and indent, the compact form of Marshal.
std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);

}  // namespace ostrel::json

#endif  // OSTREL_INTERNAL_BASE_JSON_H_
