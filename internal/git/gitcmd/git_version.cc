/*
 * Reads the leading numbers of a version text into a Version, which RepoGitVersion does with the
 * text its executor reports, giving a failure of either step the same prefix.
 */
#include "internal/git/gitcmd/git_version.h"

#include <charconv>

#include "internal/base/format.h"

namespace ostrel::gitcmd {

Result<Version> Version::Parse(std::string_view text) {
  uint32_t parts[3] = {0, 0, 0};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    // For an unsigned number from_chars takes neither a sign nor leading blanks, and it leaves
    // parts[i] untouched on failure, so a missing patch stays 0.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[i]);
    if (ec != std::errc() || end == rest.data()) {
      // The patch number may be missing ("2.55"), or be a release
      // candidate's word ("2.55.rc0").
      if (i == 2) break;
      return std::unexpected(Errorf("invalid Git version %q", text));
    }
    rest.remove_prefix(end - rest.data());
    // A major number alone is no version.
    if (i == 0 && (rest.empty() || rest.front() != '.')) return std::unexpected(Errorf("invalid Git version %q", text));
    if (rest.empty()) break;
    if (rest.front() != '.') {
      // Other text may directly follow the patch number only: "3.0.0-rc1" stops at the '-' and
      // gives 3.0.0, while "2.4x" is refused.
      if (i == 2) break;
      return std::unexpected(Errorf("invalid Git version %q", text));
    }
    rest.remove_prefix(1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

Result<Version> RepoGitVersion(const Context& ctx, RepositoryExecutor& repo) {
  Result<std::string> text = repo.GitVersion(ctx);
  if (!text) return std::unexpected(Errorf("getting Git version: %w", text.error()));
  Result<Version> version = Version::Parse(*text);
  if (!version) return std::unexpected(Errorf("getting Git version: %w", version.error()));
  return version;
}

}  // namespace ostrel::gitcmd
