// Remote URLs and resolved addresses from clients: a rewrite keeps
// everything but the host, puts the address where the host was (ssh://,
// git:// and scp-like locations) or pins the host through curl (http://,
// https://), and what Git gets back still parses to that address (and, for
// a location the server accepts, stays acceptable).
#include "corvik/url/url.h"
#include "fuzz/fuzz.h"
#include "internal/git/gitcmd/remote.h"

namespace gitcmd = ostrel::gitcmd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  static const char* const kAddresses[] = {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"};
  const uint8_t pick = in.Byte();
  const std::string address = pick < 3 ? kAddresses[pick] : std::string(in.Piece());
  const std::string raw(in.Rest());

  auto got = gitcmd::GetURLAndResolveConfig(raw, address);
  if (!got) return 0;
  const auto& [rewritten, entries] = *got;
  const bool v6 = address.find(':') != std::string::npos;
  const std::string host_form = v6 ? "[" + address + "]" : address;
  const std::string detail = raw + " -> " + rewritten;

  if (raw.starts_with("http://") || raw.starts_with("https://")) {
    FUZZ_CHECK(rewritten == raw, detail);
    FUZZ_CHECK(entries.size() == 1 && entries[0].key == "http.curloptResolve", detail);
    FUZZ_CHECK(entries[0].value.ends_with(":" + address), detail);
    return 0;
  }
  FUZZ_CHECK(entries.empty(), detail);
  // Git's own transports: the address in the host's place, the rest kept.
  if (raw.starts_with("ssh://") || raw.starts_with("git://")) {
    FUZZ_CHECK(rewritten.substr(0, 6) == raw.substr(0, 6), detail);
    auto before = ostrel::url::Parse(raw);
    auto after = ostrel::url::Parse(rewritten);
    FUZZ_CHECK(before.has_value() && after.has_value(), detail);
    FUZZ_CHECK(after->Hostname() == address, detail);
    FUZZ_CHECK(after->Port() == before->Port(), detail);
    FUZZ_CHECK(after->user == before->user && after->password == before->password, detail);
    FUZZ_CHECK(after->path == before->path && after->raw_query == before->raw_query, detail);
    FUZZ_CHECK(after->fragment == before->fragment, detail);
    return 0;
  }
  // scp-like: [user@]host:path with the address (and the port a bracketed
  // name had) as the host, user and path as they were, at some separator
  // colon of the URL; rewriting again changes nothing.
  bool found = false;
  for (size_t sep = raw.find(':'); sep != std::string::npos && !found; sep = raw.find(':', sep + 1)) {
    const std::string path = raw.substr(sep);
    if (!rewritten.ends_with(path)) continue;
    std::string head = rewritten.substr(0, rewritten.size() - path.size());
    std::string user;
    if (head.ends_with(host_form)) {
      user = head.substr(0, head.size() - host_form.size());
    } else if (!v6 && head.ends_with("]")) {
      const size_t open = head.rfind("[" + address);
      if (open == std::string::npos) continue;
      const std::string port = head.substr(open + address.size() + 1, head.size() - open - address.size() - 2);
      if (!port.empty() && (port.size() < 2 || port[0] != ':' ||
                            port.find_first_not_of("0123456789", 1) != std::string::npos)) {
        continue;
      }
      user = head.substr(0, open);
    } else {
      continue;
    }
    found = (user.empty() || user.ends_with('@')) && raw.starts_with(user) && user.find('/') == std::string::npos;
  }
  FUZZ_CHECK(found, detail);
  // A location the server accepts stays acceptable, and Git reads the
  // address where it read the host: rewriting again changes nothing.
  if (gitcmd::ValidateRemoteURL(raw)) return 0;
  FUZZ_CHECK(!gitcmd::ValidateRemoteURL(rewritten), detail);
  auto again = gitcmd::GetURLAndResolveConfig(rewritten, address);
  FUZZ_CHECK(again.has_value() && std::get<0>(*again) == rewritten, detail);
  return 0;
}
