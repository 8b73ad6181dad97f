// A custom-hooks archive from a client, as the extraction unpacks it: it
// fails only with an error, writes nothing outside its target, and leaves
// only directories (which their owner can always write to and search),
// regular files and links that resolve inside the hooks directory (or
// nowhere).
//
// The first byte picks how the rest becomes an archive: taken as it is, or
// (odd bytes) cut into members whose headers are well formed, so that the
// fuzzer reaches the extraction itself past the header checksums.
#include <filesystem>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/tar_sandbox.h"
#include "internal/ostrel/repoutil/custom_hooks.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefixes[] = {"custom_hooks/", "custom_hooks", "", "./custom_hooks/"};
constexpr unsigned kPerms[] = {0644, 0755, 0555};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ostrel::fuzz::TarSandbox sandbox("fuzz-hooks");
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool strip = mode & 2;
  const std::string archive = ostrel::fuzz::TarOf(in, mode, kPrefixes, kPerms);

  const std::string target = sandbox.FreshTarget();
  ostrel::StringReader reader(archive);
  const ostrel::Error err =
      ostrel::repoutil::extractHooks(ostrel::Context(), reader, target, strip, 64, 1 << 20);
  if (err) (void)err.Message();

  // Nothing appeared or changed beside the target.
  sandbox.CheckOutside();

  if (err) return 0;
  const std::string hooks = strip ? target : target + "/custom_hooks";
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status st = it->symlink_status();
    const std::string path = it->path().string();
    ostrel::fuzz::CheckExtracted(path, st);
    FUZZ_CHECK(ostrel::fuzz::Below(path, hooks), path);
    if (st.type() == fs::file_type::symlink) ostrel::fuzz::CheckResolvesInside(path, hooks);
  }
  return 0;
}
