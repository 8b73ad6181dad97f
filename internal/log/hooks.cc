#include "internal/log/hooks.h"

#include <re2/re2.h>

namespace ostrel::log {

namespace {

// The user information runs up to the last "@" before the host, as URL
// parsers and Git read it, so a raw "@" in a password is filtered with the
// rest of it.
const RE2& URLUserInfoPattern() {
  static const RE2* re = new RE2(
      R"((?i)([a-z][a-z0-9+\-.]*://)?([a-z0-9\-._~%!$&'()*+,;=:@]+@)([a-z0-9\-._~%]+|\[[a-z0-9\-._~%!$&'()*+,;=:]+\]))");
  return *re;
}

}  // namespace

std::string SanitizeURLs(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, URLUserInfoPattern(), R"(\1[FILTERED]@\3)");
  return out;
}

std::shared_ptr<URLSanitizerHook> NewURLSanitizerHook() { return std::make_shared<URLSanitizerHook>(); }

void URLSanitizerHook::AddPossibleGrpcMethod(std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) methods_.emplace(m);
}

Error URLSanitizerHook::Fire(Record& record) {
  auto method = record.fields.find("grpc.method");
  if (method == record.fields.end() || method->second.kind() != Value::Kind::kString ||
      !methods_.contains(method->second.as_string())) {
    return Error();
  }
  if (auto args = record.fields.find("args"); args != record.fields.end()) {
    if (args->second.kind() != Value::Kind::kList) return Error();
    Value::List cleaned;
    for (const Value& arg : args->second.as_list()) {
      if (arg.kind() != Value::Kind::kString) return Error();  // only lists of strings are cleaned
      cleaned.emplace_back(SanitizeURLs(arg.as_string()));
    }
    args->second = Value(std::move(cleaned));
    return Error();
  }
  if (auto err = record.fields.find("error"); err != record.fields.end()) {
    if (err->second.kind() == Value::Kind::kError) err->second = SanitizeURLs(err->second.as_error().Message());
    return Error();
  }
  record.message = SanitizeURLs(record.message);
  return Error();
}

Error ErrorTruncatorHook::Fire(Record& record) {
  auto err = record.fields.find("error");
  if (err == record.fields.end()) return Error();
  // A string is what the URL sanitizer leaves of an error it cleaned.
  std::string text;
  if (err->second.kind() == Value::Kind::kError) {
    text = err->second.as_error().Message();
  } else if (err->second.kind() == Value::Kind::kString) {
    text = err->second.as_string();
  } else {
    return Error();
  }
  if (text.size() <= MaxBytes) return Error();
  text.resize(MaxBytes);
  err->second = text + "... (truncated)";
  return Error();
}

}  // namespace ostrel::log
