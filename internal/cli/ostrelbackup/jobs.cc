/*
 * Cuts a stream of JSON values into single texts and turns each into a Job. nextValue finds where
 * a value ends by tracking brackets and strings, which is why no separator is needed, and Next
 * parses that text, checks the types and fills the fields. Input is consumed one value at a time,
 * so a bad value shows up only after the jobs ahead of it have been handed out.
 */
#include "internal/cli/ostrelbackup/jobs.h"

#include <nlohmann/json.hpp>

#include "internal/base/format.h"

namespace ostrel::cli::ostrelbackup {
namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Folds only A to Z, so the result does not depend on the locale, and bytes outside ASCII must
// match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Counts brackets without checking that they pair up: "{]" also ends at depth 0, and the parser
// then refuses it.
Result<std::optional<std::string>> JobReader::nextValue() {
  char c = 0;
  for (;;) {
    Result<char> b = in_.ReadByte();
    if (!b) {
      if (Is(b.error(), ErrEOF)) return std::nullopt;
      return std::unexpected(b.error());
    }
    c = *b;
    if (!isJSONSpace(c)) break;
  }
  std::string text(1, c);
  // Anything but an object or array is refused from its first byte, so its
  // end does not matter.
  if (c != '{' && c != '[') return text;
  // The opening bracket is already in text. For {"a":[1]} the depth runs 1, 2, 1, 0.
  int depth = 1;
  bool inString = false, escaped = false;
  while (depth > 0) {
    Result<char> b = in_.ReadByte();
    if (!b) {
      if (Is(b.error(), ErrEOF)) break;  // the parser reports the cut-off value
      return std::unexpected(b.error());
    }
    c = *b;
    text += c;
    // Brackets inside a string must not change the depth, and an escaped quote must not end the
    // string.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return text;
}

Result<std::optional<Job>> JobReader::Next() {
  Result<std::optional<std::string>> text = nextValue();
  // Counted before any check, so a read failure also names the job it interrupted.
  const int n = ++count_;
  if (!text) return std::unexpected(Errorf("job %d: %w", n, text.error()));
  if (!*text) return std::nullopt;
  // nextValue returns at least one byte, so index 0 exists.
  if ((**text)[0] != '{' && (**text)[0] != '[') return std::unexpected(Errorf("job %d: not a JSON object", n));
  // The parser's own messages quote the input: never used.
  const auto doc = nlohmann::ordered_json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(Errorf("job %d: malformed JSON", n));
  if (!doc.is_object()) return std::unexpected(Errorf("job %d: not a JSON object", n));

  Job job;
  struct stringField {
    const char* key;
    std::string* value;
  };
  const stringField strings[] = {{"address", &job.Server.Address},
                                 {"token", &job.Server.Token},
                                 {"storage_name", &job.StorageName},
                                 {"relative_path", &job.RelativePath},
                                 {"wx_project_path", &job.WxProjectPath}};
  // ordered_json keeps the keys in insertion order; a sorted map would let letter case decide
  // which of two spellings wins.
  for (const auto& [key, value] : doc.items()) {
    // A null leaves the field as it was.
    bool matched = false;
    for (const stringField& f : strings) {
      if (!equalFoldASCII(key, f.key)) continue;
      matched = true;
      if (value.is_null()) break;
      if (!value.is_string()) return std::unexpected(Errorf("job %d: %q is not a string", n, f.key));
      *f.value = value.get<std::string>();
      break;
    }
    if (matched || !equalFoldASCII(key, "always_create")) continue;
    if (value.is_null()) continue;
    if (!value.is_boolean()) return std::unexpected(Errorf("job %d: %q is not a boolean", n, "always_create"));
    job.AlwaysCreate = value.get<bool>();
  }
  return job;
}

}  // namespace ostrel::cli::ostrelbackup
