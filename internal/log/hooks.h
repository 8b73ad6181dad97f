// Hooks that clean log records before they are written: credentials in URLs
// of the RPCs that handle remote URLs, and overlong error texts.
#ifndef OSTREL_INTERNAL_LOG_HOOKS_H_
#define OSTREL_INTERNAL_LOG_HOOKS_H_

#include <set>
#include <string>
#include <string_view>

#include "internal/log/logger.h"

namespace ostrel::log {

// Replaces the user information of every URL or scp-like address in text
// ("https://user:pass@host/x", "user@host:path") by "[FILTERED]".
std::string SanitizeURLs(std::string_view text);

// Cleans records of the registered RPC methods (field "grpc.method"): the
// "args" field when present (each element of a list of strings), else the
// "error" field (an error becomes its cleaned text), else the message.
class URLSanitizerHook final : public Hook {
 public:
  void AddPossibleGrpcMethod(std::initializer_list<std::string_view> methods);
  Error Fire(Record& record) override;

 private:
  std::set<std::string, std::less<>> methods_;
};

std::shared_ptr<URLSanitizerHook> NewURLSanitizerHook();

// Cuts an "error" field whose text exceeds MaxBytes to its first MaxBytes
// bytes followed by "... (truncated)". The field may hold an error or a
// string (what the URL sanitizer leaves of an error), so registered after
// the sanitizer it cuts the cleaned text and no record carries an unbounded
// error.
class ErrorTruncatorHook final : public Hook {
 public:
  explicit ErrorTruncatorHook(size_t max_bytes) : MaxBytes(max_bytes) {}
  Error Fire(Record& record) override;

  const size_t MaxBytes;
};

}  // namespace ostrel::log

#endif  // OSTREL_INTERNAL_LOG_HOOKS_H_
