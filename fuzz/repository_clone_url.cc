// Clone URLs from clients: what is split off is exactly the user
// information, and the URL Git gets parses to the same host, path, query
// and fragment without any user.
#include "corvik/url/url.h"
#include "fuzz/fuzz.h"
#include "internal/ostrel/service/repository/clone_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  auto got = ostrel::service::repository::SplitCloneURL(raw);
  if (!got) return 0;
  auto before = ostrel::url::Parse(raw);
  FUZZ_CHECK(before.has_value(), raw);
  if (!got->credentials) {
    FUZZ_CHECK(got->url == raw, raw);
    return 0;
  }
  const std::string detail = raw + " -> " + got->url;
  auto after = ostrel::url::Parse(got->url);
  FUZZ_CHECK(after.has_value(), detail);
  FUZZ_CHECK(after->user.empty() && !after->has_password, detail);
  FUZZ_CHECK(after->scheme == before->scheme && after->host == before->host, detail);
  FUZZ_CHECK(after->path == before->path && after->raw_query == before->raw_query, detail);
  FUZZ_CHECK(after->fragment == before->fragment, detail);
  FUZZ_CHECK(*got->credentials == before->user + (before->has_password ? ":" + before->password : ""), detail);
  FUZZ_CHECK(got->url.size() < raw.size(), detail);
  return 0;
}
