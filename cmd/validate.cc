/*
 * Reports configuration errors as an indented JSON document on the output writer. Both reporting
 * functions fill a validationOutput, which ToValue turns into a generic value for jsonEncoded to
 * write. Their results differ in meaning: WriteValidationResult returns true when there was
 * nothing to report, WriteTomlReadError when the error could be reported as JSON.
 */
#include "cmd/validate.h"

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/errors/cfgerror/cfgerror.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::cmd {

// Empty parts are left out: key {"a", "b"} without a message gives {"key": ["a", "b"]}, and no
// errors at all give an empty object.
Value validationOutput::ToValue() const {
  Value::List list;
  for (const validationOutputError& e : errors) {
    Value::Record entry;
    if (!e.key.empty()) entry.emplace_back("key", Value::List(e.key.begin(), e.key.end()));
    if (!e.message.empty()) entry.emplace_back("message", e.message);
    list.emplace_back(std::move(entry));
  }
  Value::Record doc;
  if (!list.empty()) doc.emplace_back("errors", std::move(list));
  return doc;
}

void jsonEncoded(Writer& out, Writer& errOut, std::string_view indent, const validationOutput& value) {
  // A failed write is mentioned on errOut only; callers' results don't reflect it.
  if (Error err = out.Write(json::MarshalIndent(value.ToValue(), "", indent) + "\n")) {
    (void)errOut.Write(Sprintf("writing results: %v\n", err));
  }
}

bool WriteValidationResult(const Error& validation, Writer& out, Writer& errOut) {
  const cfgerror::ValidationErrors errs = cfgerror::ValidationErrors().Append(validation);
  if (errs.empty()) return true;

  validationOutput doc;
  for (const cfgerror::ValidationError& e : errs) {
    doc.errors.push_back({e.Key, e.Cause ? e.Cause.Message() : std::string()});
  }
  jsonEncoded(out, errOut, "  ", doc);
  return false;
}

bool WriteTomlReadError(const Error& err, Writer& out, Writer& errOut) {
  const auto* decode = As<config::TomlDecodeError>(err);
  if (decode == nullptr) {
    (void)errOut.Write(Sprintf("processing input data: %v", err));
    return false;
  }
  validationOutput doc;
  doc.errors.push_back({decode->Key(), Sprintf("line %d column %d: %v", decode->Line(), decode->Column(),
                                               decode->Message())});
  jsonEncoded(out, errOut, "  ", doc);
  return true;
}

}  // namespace ostrel::cmd
