// The JSON document with which `ostrel configuration validate` reports what
// is wrong with a configuration:
//
//   {
//     "errors": [
//       {
//         "key": ["storage", "[0]", "path"],
//         "message": "not set"
//       }
//     ]
//   }
//
// "key" is the path of the offending setting, one segment per element, and
// "message" says what is wrong; each is left out when empty, as is
// "errors". The document is indented by two spaces, escapes <, > and & in
// strings, and ends with a line feed.
//
// Thread safety: the functions keep no state.
#ifndef OSTREL_CMD_VALIDATE_H_
#define OSTREL_CMD_VALIDATE_H_

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/value.h"

namespace ostrel::cmd {

// One entry of the document.
struct validationOutputError {
  std::vector<std::string> key;
  std::string message;
};

// The whole document.
struct validationOutput {
  std::vector<validationOutputError> errors;
  Value ToValue() const;
};

// Writes value as indented JSON and a line feed to out; when that fails,
// writes "writing results: %v" and a line feed to errOut.
void jsonEncoded(Writer& out, Writer& errOut, std::string_view indent, const validationOutput& value);

// Writes the document for the failures of a stricter validation, one entry
// per validation error in their order; true, and nothing written, when
// there are none.
bool WriteValidationResult(const Error& validation, Writer& out, Writer& errOut);

// Anything that offers the stricter validation of a configuration.
template <typename V>
concept Validator = requires(const V& v) {
  { v.ValidateV2() } -> std::convertible_to<Error>;
};

// Runs the stricter validation of validator and reports its failures as
// WriteValidationResult does; true when the configuration is valid.
template <Validator V>
bool Validate(const V& validator, Writer& out, Writer& errOut) {
  return WriteValidationResult(validator.ValidateV2(), out, errOut);
}

// For a failure of the TOML reader (config::TomlDecodeError, also wrapped),
// writes a document with one entry: the key path at which decoding failed
// (none for a syntax error) and "line %d column %d: %v" with the reader's
// text; returns true. For any other error writes "processing input data: %v"
// without a line feed to errOut and returns false.
bool WriteTomlReadError(const Error& err, Writer& out, Writer& errOut);

}  // namespace ostrel::cmd

#endif  // OSTREL_CMD_VALIDATE_H_
