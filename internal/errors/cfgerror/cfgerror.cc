/*
 * Builds the errors that configuration checks return and folds them into one flat list. AppendPath
 * works on a copy of the list and puts the caller's keys in front of each failure's own path. The
 * path checks share Stat, which separates absence from other failures: absence becomes a
 * ValidationError, while the rest stay plain errors that AppendPath files as single members.
 */
#include "internal/errors/cfgerror/cfgerror.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace ostrel::cfgerror {
namespace {

std::string JoinKey(const std::vector<std::string>& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += '.';
    out += key[i];
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The status of path, following symbolic links; nullopt when it does not
// exist; an error for any other failure, passed on unchanged by the checks.
Result<std::optional<struct stat>> Stat(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) == 0) return st;
  // Saved before any formatting, which may overwrite errno. Only ENOENT counts as absence: a path
  // below a regular file, such as "file/x", gives ENOTDIR and takes the error return.
  const int err = errno;
  if (err == ENOENT) return std::optional<struct stat>();
  return std::unexpected(Errorf("stat %s: %s", path, std::strerror(err)));
}

}  // namespace

std::string ValidationError::Message() const {
  if (Key.empty()) return Cause ? Cause.Message() : std::string();
  if (!Cause) return JoinKey(Key);
  return JoinKey(Key) + ": " + Cause.Message();
}

ValidationErrors ValidationErrors::AppendPath(const Error& err, std::vector<std::string> keys) const {
  if (!err) return *this;
  ValidationErrors out = *this;
  // Copies keys instead of moving them, since it runs once per member. Keys {"section"} and an
  // inner path {"a"} give "section.a".
  auto prefixed = [&keys](const ValidationError& inner) {
    std::vector<std::string> key = keys;
    key.insert(key.end(), inner.Key.begin(), inner.Key.end());
    return ValidationError(inner.Cause, std::move(key));
  };
  if (const auto* list = As<ValidationErrors>(err)) {
    for (const ValidationError& member : *list) out.errors_.push_back(prefixed(member));
  } else if (const auto* one = As<ValidationError>(err)) {
    out.errors_.push_back(prefixed(*one));
  } else {
    out.errors_.emplace_back(err, std::move(keys));
  }
  return out;
}

Error ValidationErrors::AsError() const {
  // An empty list wrapped as an error would still test as a failure in the caller.
  if (errors_.empty()) return nullptr;
  return *this;
}

std::string ValidationErrors::Message() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) out += '\n';
    out += errors_[i].Message();
  }
  return out;
}

Error NotEmpty(std::string_view s) {
  if (s.empty()) return NewValidationError(ErrNotSet);
  return nullptr;
}

Error NotBlank(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return nullptr;
  }
  // Reached for an empty string too, as the loop then has no character to accept.
  return NewValidationError(ErrBlankOrEmpty);
}

Error DirExists(std::string_view path) {
  auto st = Stat(path);
  if (!st) return st.error();
  if (!st->has_value()) return NewValidationError(Errorf("%w: %q", ErrDoesntExist, path));
  if (!S_ISDIR((*st)->st_mode)) return NewValidationError(Errorf("%w: %q", ErrNotDir, path));
  return nullptr;
}

Error FileExists(std::string_view path) {
  auto st = Stat(path);
  // Tests whether the status call failed; the next line tests the optional inside, which is empty
  // when nothing exists there.
  if (!st) return st.error();
  if (!st->has_value()) return NewValidationError(Errorf("%w: %q", ErrDoesntExist, path));
  if (S_ISDIR((*st)->st_mode)) return NewValidationError(Errorf("%w: %q", ErrNotFile, path));
  return nullptr;
}

Error PathIsAbs(std::string_view path) {
  // The empty test comes first because front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') return NewValidationError(Errorf("%w: %q", ErrNotAbsolutePath, path));
  return nullptr;
}

Error IsNaturalNumber(int64_t value) {
  if (value < 0) return NewValidationError(Errorf("%w: %v", ErrUnsupportedValue, value));
  return nullptr;
}

}  // namespace ostrel::cfgerror
