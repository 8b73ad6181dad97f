/*
 * Turns two line formats into checked object IDs: the object map, through the stateful
 * ObjectMapReader, and one line of the reference listing, through ParseListedReference. The reader
 * is driven by calling Next until it returns false and then asking Err whether the map ended or
 * broke. Its content errors carry their own text yet match errInvalidObjectMap, while read
 * failures pass through unchanged. The IDs and names handed out are views into the line they came
 * from.
 */
#include "internal/ostrel/service/cleanup/objectmap.h"

#include <utility>

#include "internal/base/format.h"

namespace ostrel::service::cleanup {

namespace {

// A line error of a map: its own text, matching errInvalidObjectMap.
class invalidObjectMapError final : public ErrorNode {
 public:
  explicit invalidObjectMapError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool Is(const Error& target) const override { return target == errInvalidObjectMap; }

 private:
  std::string text_;
};

Error invalidAt(std::string_view format, int64_t line) { return Error(invalidObjectMapError(Sprintf(format, line))); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

const Error errInvalidObjectMap = NewError("invalid object map");
const Error errFailedToParseGitRefs = NewError("failed to parse git refs");

ObjectMapReader::ObjectMapReader(Reader& r, git::ObjectHash hash)
    : scanner_(r, ScanLines, 4096, kMaxLineSize), hash_(std::move(hash)) {}

bool ObjectMapReader::Next() {
  // An error is final: later calls do not read on past a bad line.
  if (err_) return false;
  while (scanner_.Scan()) {
    ++line_;
    const std::string_view text = scanner_.Bytes();
    if (text == kObjectMapHeader) continue;
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
      err_ = invalidAt("object map invalid at line %d", line_);
      return false;
    }
    old_ = text.substr(0, blank);
    // For "a b c" this is "b c", which fails validation.
    new_ = text.substr(blank + 1);
    if (hash_.ValidateHex(old_)) {
      err_ = invalidAt("invalid old object ID at line %d", line_);
      return false;
    }
    if (hash_.ValidateHex(new_)) {
      err_ = invalidAt("invalid new object ID at line %d", line_);
      return false;
    }
    // An object mapped to itself was not rewritten, so its references must stay. The check follows
    // validation, so a malformed pair is an error even when both halves are equal.
    if (old_ == new_) continue;
    return true;
  }
  old_ = new_ = {};
  err_ = scanner_.Err();
  // The line that did not fit is the one after the last line read.
  if (Is(err_, ErrTooLong)) err_ = invalidAt("object map invalid at line %d", line_ + 1);
  return false;
}

Result<ListedReference> ParseListedReference(std::string_view line, const git::ObjectHash& hash) {
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2) return std::unexpected(errFailedToParseGitRefs);
  // The name is taken off first, so that only IDs are left to validate: "C P refs/x" gives the
  // name refs/x and the IDs C and P.
  ListedReference ref{.oids = {}, .name = fields.back()};
  fields.pop_back();
  for (std::string_view oid : fields) {
    if (Error err = hash.ValidateHex(oid)) return std::unexpected(Errorf("failed to parse object name: %w", err));
  }
  ref.oids = std::move(fields);
  return ref;
}

}  // namespace ostrel::service::cleanup
