/*
 * Builds the message for one tree entry: the octal mode is parsed first, its file type bits choose
 * the entry type, and the raw object ID is written out in hexadecimal. A bad mode fails before any
 * of the message is filled.
 */
#include "internal/git/tree_entry.h"

#include <cstdint>

#include "internal/base/filepath.h"
#include "internal/base/format.h"

namespace ostrel::git {
namespace {

// An octal number with an optional sign that fits a signed 32-bit integer.
Result<int32_t> ParseOctal32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(Errorf("parsing %q: invalid syntax", text));
  int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '7') return std::unexpected(Errorf("parsing %q: invalid syntax", text));
    // After an overflow the loop goes on only to check the digits, so a bad character is reported
    // as invalid syntax even in a number that is too long.
    if (!overflow) {
      value = value * 8 + (c - '0');
      // One more than INT32_MAX is let through, because "-20000000000" is exactly INT32_MIN.
      // Without the minus the same digits fail the range check below.
      overflow = value > int64_t{INT32_MAX} + 1;
    }
  }
  if (negative) value = -value;
  if (overflow || value > INT32_MAX || value < INT32_MIN) {
    return std::unexpected(Errorf("parsing %q: value out of range", text));
  }
  return static_cast<int32_t>(value);
}

}  // namespace

Result<TreeEntry> NewTreeEntry(std::string_view commit_id, std::string_view root_path, std::string_view file_name,
                               std::string_view oid, std::string_view mode) {
  Result<int32_t> parsed = ParseOctal32(mode);
  if (!parsed) return std::unexpected(Errorf("parse mode: %w", parsed.error()));

  TreeEntry entry;
  // The mask keeps the file type and drops the permissions: "100644" leaves 0100000 and becomes a
  // blob, as does a symbolic link with "120000".
  switch (*parsed & 0170000) {
    case 0040000:
      entry.set_type(TreeEntry::TREE);
      break;
    case 0160000:
      entry.set_type(TreeEntry::COMMIT);
      break;
    default:
      entry.set_type(TreeEntry::BLOB);
  }
  entry.set_commit_oid(std::string(commit_id));
  entry.set_oid(Sprintf("%x", oid));
  entry.set_path(filepath::Join(root_path, file_name));
  entry.set_mode(*parsed);
  return entry;
}

}  // namespace ostrel::git
