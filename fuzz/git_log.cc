// Git's log output as the log functions read it: the records of
// `last-modified -z` and the commit IDs of `log --pretty=%H`, whose lines
// the parser loads from a real repository through a cat-file process. The
// readers fail only with errors, records hold no NUL byte, and every commit
// the parser loads is one of the repository's.
//
// The first byte picks the reader: even for the parser, odd for the
// last-modified records.
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/context.h"
#include "internal/base/os.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/log/last_commit.h"
#include "internal/git/log/parser.h"
#include "internal/testhelper/git.h"

namespace {

std::string root;
ostrel::Context ctx;
std::shared_ptr<ostrel::catfile::ProcessCache> cache;
std::unique_ptr<ostrel::gitcmdtest::Repository> repo;
std::set<std::string> commits;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-git-log-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  root = pattern;
  std::atexit([] {
    cache.reset();
    (void)ostrel::os::RemoveAll(root);
  });

  const std::string path = root + "/storage/repo.git";
  if (ostrel::testhelper::InitBareRepo(path)) std::abort();
  std::string script;
  for (int i = 0; i < 3; ++i) {
    const std::string message = "commit " + std::to_string(i) + "\n";
    script += "commit refs/heads/main\nauthor A <a@example.com> 1600000000 +0000\n"
              "committer A <a@example.com> 1600000000 +0000\ndata " +
              std::to_string(message.size()) + "\n" + message + "M 100644 inline file\ndata 2\n" +
              std::to_string(i) + "\n\n";
  }
  if (ostrel::testhelper::FastImport(path, script)) std::abort();
  auto ids = ostrel::testhelper::Run({ostrel::testhelper::GitPath(), "-C", path, "rev-list", "--all"});
  if (!ids) std::abort();
  for (size_t pos = 0; pos < ids->size();) {
    const size_t end = ids->find('\n', pos);
    commits.insert(ids->substr(pos, end - pos));
    pos = end + 1;
  }

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", root + "/storage"}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, root + "/factory");
  if (!factory) std::abort();
  ::ostrel::Repository msg;
  msg.set_storage_name("default");
  msg.set_relative_path("repo.git");
  repo = std::make_unique<ostrel::gitcmdtest::Repository>(*factory, msg, path);
  cache = ostrel::catfile::NewCache(cfg);
  ctx = ostrel::WithCancel(ostrel::Context()).first;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool records = in.Byte() & 1;
  ostrel::StringReader src(std::string(in.Rest()));

  if (records) {
    ostrel::gitlog::lastModifiedDecoder decoder(src);
    for (;;) {
      auto record = decoder.Next();
      if (!record) {
        (void)record.error().Message();
        return 0;
      }
      if (!*record) return 0;
      FUZZ_CHECK((*record)->first.find('\0') == std::string::npos, (*record)->first);
      FUZZ_CHECK((*record)->second.find('\0') == std::string::npos, (*record)->second);
      FUZZ_CHECK((*record)->first.find('\t') == std::string::npos, (*record)->first);
    }
  }

  auto parser = ostrel::gitlog::NewParser(ctx, *cache, *repo, src);
  if (!parser) std::abort();
  auto& [p, release] = *parser;
  for (int i = 0; i < 64 && p->Parse(ctx); ++i) {
    FUZZ_CHECK(commits.contains(p->Commit()->id()), p->Commit()->id());
  }
  if (ostrel::Error err = p->Err()) (void)err.Message();
  release();
  return 0;
}
