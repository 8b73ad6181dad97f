#include "internal/ostrel/service/repository/clone_url.h"

#include "corvik/url/url.h"

namespace ostrel::service::repository {

Result<CloneURL> SplitCloneURL(std::string_view raw) {
  Result<url::URL> parsed = url::Parse(raw);
  if (!parsed) return std::unexpected(parsed.error());
  CloneURL out{std::string(raw), std::nullopt};
  if (parsed->scheme.empty()) return out;

  // The authority follows "scheme://" and ends before the path, the query
  // or the fragment; its user information ends at its last "@".
  const size_t afterScheme = parsed->scheme.size() + 1;
  if (raw.substr(afterScheme, 2) != "//") return out;
  const size_t start = afterScheme + 2;
  const size_t end = std::min(raw.find_first_of("/?#", start), raw.size());
  const size_t at = raw.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return out;

  out.url = std::string(raw.substr(0, start)) + std::string(raw.substr(start + at + 1));
  out.credentials = parsed->user;
  if (parsed->has_password) *out.credentials += ":" + parsed->password;
  return out;
}

}  // namespace ostrel::service::repository
