/*
 * Turns NUL-terminated records into NumStat values, one per NextNumStat call. Each record is split
 * at its first two tabs only, so a path may hold tabs itself. A path field that is just the
 * delimiter announces a rename or copy, whose two paths are then read from the same reader, old
 * before new.
 */
#include "internal/ostrel/diff/numstat.h"

#include <string_view>

#include "internal/ostrel/diff/strconv.h"

namespace ostrel::diff {
namespace {

Result<int32_t> count(std::string_view field) {
  if (field == "-") return 0;
  Result<int32_t> n = strconv::ParseInt32(field, 10);
  if (!n) return std::unexpected(Errorf("error converting diff num stat: %w", n.error()));
  return n;
}

}  // namespace

Result<NumStat> NumStatParser::NextNumStat() {
  std::string record;
  if (Error err = reader_.ReadUntil(numStatDelimiter, record)) return std::unexpected(err);

  const std::string_view r = record;
  const size_t first_tab = r.find('\t');
  const size_t second_tab = first_tab == std::string_view::npos ? first_tab : r.find('\t', first_tab + 1);
  if (second_tab == std::string_view::npos) return std::unexpected(Errorf("error parsing %q", record));
  const std::string_view path_field = r.substr(second_tab + 1);
  if (path_field.empty()) return std::unexpected(Errorf("error parsing %q", record));

  NumStat stat;
  Result<int32_t> n = count(r.substr(0, first_tab));
  if (!n) return std::unexpected(n.error());
  stat.Additions = *n;
  // For "12\t3\tp" the tabs are at 2 and 4, so the length is 4 - 2 - 1 = 1 and the field is "3".
  n = count(r.substr(first_tab + 1, second_tab - first_tab - 1));
  if (!n) return std::unexpected(n.error());
  stat.Deletions = *n;

  if (path_field.size() == 1 && path_field[0] == numStatDelimiter) {
    // A rename or copy: the old and the new path follow as records of
    // their own.
    if (Error err = reader_.ReadUntil(numStatDelimiter, stat.OldPath)) return std::unexpected(err);
    // ReadUntil leaves the delimiter at the end.
    stat.OldPath.pop_back();
    if (Error err = reader_.ReadUntil(numStatDelimiter, stat.Path)) return std::unexpected(err);
    stat.Path.pop_back();
    return stat;
  }
  stat.Path = path_field.substr(0, path_field.size() - 1);
  return stat;
}

}  // namespace ostrel::diff
