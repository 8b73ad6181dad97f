// A repository's alternates file, as the object-directory walk reads it:
// whatever it lists, every directory the walk returns lies inside the
// storage, and it fails only with an error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/os.h"
#include "internal/git/object_directories.h"

namespace {
std::string root;  // a temporary directory holding the storage
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto made = ostrel::os::MkdirTemp("", "fuzz-alternates-*");
  if (!made) std::abort();
  root = *made;
  // A storage with a repository and a pool; outside it, a directory the
  // fuzzer may name.
  for (const char* dir : {"/storage/repo.git/objects/info", "/storage/pool.git/objects/info", "/outside/objects"}) {
    if (ostrel::os::MkdirAll(root + dir, 0755)) std::abort();
  }
  std::ofstream(root + "/storage/pool.git/objects/info/alternates") << "../../repo.git/objects\n";
  std::atexit([] { (void)ostrel::os::RemoveAll(root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(root + "/storage/repo.git/objects/info/alternates", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string storage = root + "/storage";
  auto dirs = ostrel::git::ObjectDirectories(ostrel::Context(), ostrel::log::Logger(), storage,
                                             storage + "/repo.git");
  if (!dirs) {
    (void)dirs.error().Message();
    return 0;
  }
  for (const std::string& dir : *dirs) FUZZ_CHECK(dir.starts_with(storage + "/"), dir);
  return 0;
}
