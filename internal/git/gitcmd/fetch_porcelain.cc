/*
 * Turns each input line into a typed status record and stops for good at the first line that does
 * not parse. Scan pulls a line, parse checks it from left to right, and only a complete result
 * replaces the stored one. A parse failure stays in err_, so later Scan calls return false without
 * reading further.
 */
#include "internal/git/gitcmd/fetch_porcelain.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/git/reference.h"

namespace ostrel::gitcmd {

bool RefUpdateType::Valid() const {
  return std::find(std::begin(ValidRefUpdateTypes), std::end(ValidRefUpdateTypes), *this) !=
         std::end(ValidRefUpdateTypes);
}

bool FetchPorcelainScanner::Scan() {
  if (err_ || !lines_.Scan()) return false;
  Result<FetchPorcelainStatusLine> status = parse(lines_.Bytes());
  if (!status) {
    err_ = status.error();
    return false;
  }
  status_ = std::move(*status);
  return true;
}

Result<FetchPorcelainStatusLine> FetchPorcelainScanner::parse(std::string_view line) const {
  const Error invalid = NewError("invalid status line");
  // The flag can itself be a blank, so it is taken by position: a fast-forward line starts with
  // two blanks, line[0] the flag and line[1] the separator.
  if (line.size() <= 2 || line[1] != ' ') return std::unexpected(invalid);

  FetchPorcelainStatusLine status;
  status.Type = RefUpdateType{line[0]};
  if (!status.Type.Valid()) {
    return std::unexpected(Errorf("invalid reference update type: %q", static_cast<uint8_t>(line[0])));
  }

  // Exactly three fields, split at every blank.
  std::vector<std::string_view> fields;
  for (std::string_view rest = line.substr(2);;) {
    const size_t blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  // A doubled or trailing blank yields an empty field instead of being skipped, so "a  b c" counts
  // as four fields and is refused.
  if (fields.size() != 3) return std::unexpected(invalid);

  Result<git::ObjectID> old_oid = hash_.FromHex(fields[0]);
  if (!old_oid) return std::unexpected(Errorf("constructing old OID: %w", old_oid.error()));
  Result<git::ObjectID> new_oid = hash_.FromHex(fields[1]);
  if (!new_oid) return std::unexpected(Errorf("constructing new OID: %w", new_oid.error()));
  if (Error err = git::ValidateReference(fields[2])) return std::unexpected(Errorf("validating reference: %w", err));

  status.OldOID = std::move(*old_oid);
  status.NewOID = std::move(*new_oid);
  status.Reference = std::string(fields[2]);
  return status;
}

}  // namespace ostrel::gitcmd
