// A repository's config file, as format detection reads it: any content
// gives one of the known formats and backends, or an error.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/os.h"
#include "internal/git/repository_format.h"

namespace {
// Set once before the first input, then shared by the runs and the exit handler.
std::string dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto made = ostrel::os::MkdirTemp("", "fuzz-repository-format-*");
  if (!made) std::abort();
  dir = *made;
  // atexit takes a plain function pointer, so the lambda can capture nothing and reads dir from
  // namespace scope. The config file goes first because rmdir removes only an empty directory.
  std::atexit([] {
    unlink((dir + "/config").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // The inner scope closes the stream, so the content is written out before detection reads it;
    // trunc drops what a longer previous input left.
    std::ofstream out(dir + "/config", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto hash = ostrel::git::DetectObjectHash(ostrel::Context(), dir);
  if (hash) FUZZ_CHECK(hash->Format == "sha1" || hash->Format == "sha256", hash->Format);
  else (void)hash.error().Message();

  auto backend = ostrel::git::DetectReferenceBackend(ostrel::Context(), dir);
  if (backend) {
    FUZZ_CHECK(backend->Name == "files" || backend->Name == "reftable" || backend->Name == "mvcc", backend->Name);
  } else {
    (void)backend.error().Message();
  }
  return 0;
}
