// The repository a request names, as the locator judges it: whatever the
// relative path and the checks skipped, a repository that passes lies
// inside its storage, and is neither the storage's root nor in its internal
// directory "+ostrel", the server's own admitted staging repository aside,
// and holds no NUL byte that would make the system read a shorter path.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/ostrel/config/locator.h"

namespace {

namespace config = ostrel::config;
namespace filepath = ostrel::filepath;
namespace storages = ostrel::storages;

struct Storage {
  std::string root;
  std::unique_ptr<storages::Locator> locator;
  std::function<void()> release;
};

const char kStaging[] = "+ostrel/tmp/repo123";

Storage& TheStorage() {
  static Storage* s = [] {
    auto* st = new Storage;
    auto made = ostrel::os::MkdirTemp("", "fuzz-locator-*");
    if (!made) std::abort();
    st->root = *made + "/storage";
    for (const char* dir : {"repo.git/objects", "repo.git/refs", "+ostrel/tmp/repo123/objects",
                            "+ostrel/tmp/repo123/refs", "+ostrel/cache"}) {
      std::filesystem::create_directories(st->root + "/" + dir);
    }
    for (const char* head : {"repo.git/HEAD", "+ostrel/tmp/repo123/HEAD"}) {
      FILE* f = std::fopen((st->root + "/" + head).c_str(), "w");
      if (f) std::fclose(f);
    }
    config::Cfg cfg;
    cfg.storage = {{.name = "default", .path = st->root}};
    st->locator = config::NewLocator(cfg);
    st->release = st->locator->AdmitStagingRepository("default", kStaging);
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(TheStorage().root).parent_path()); });
    return st;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  Storage& storage = TheStorage();
  const uint8_t options = in.Byte();
  ::ostrel::Repository msg;
  msg.set_storage_name(options & 4 ? "unknown" : "default");
  msg.set_relative_path(std::string(in.Rest()));
  const storages::RepositoryMessage repo(msg);

  std::vector<storages::ValidateRepositoryOption> opts;
  if (options & 1) opts.push_back(storages::WithSkipStorageExistenceCheck());
  if (options & 2) opts.push_back(storages::WithSkipRepositoryExistenceCheck());
  if (storage.locator->ValidateRepository(ostrel::Context(), &repo, opts)) return 0;

  // The system reads a path up to a NUL byte: one that passes has none.
  FUZZ_CHECK(msg.relative_path().find('\0') == std::string::npos, msg.relative_path());
  // Where the path lands below the storage root.
  const std::string joined = filepath::Join(storage.root, msg.relative_path());
  FUZZ_CHECK(joined.size() > storage.root.size() && joined.starts_with(storage.root + "/"), msg.relative_path());
  const std::string rel = joined.substr(storage.root.size() + 1);
  const bool internal = rel == "+ostrel" || rel.starts_with("+ostrel/");
  FUZZ_CHECK(!internal || rel == kStaging, msg.relative_path());
  return 0;
}
