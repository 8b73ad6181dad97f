// A snapshot archive from another server, as the extractor unpacks it: it
// fails only with an error, writes nothing outside its target, and leaves
// only directories (which their owner can always write to and search),
// regular files without set-user-ID or set-group-ID bits, and symbolic
// links that resolve inside the target (or nowhere).
//
// The first byte picks how the rest becomes an archive: taken as it is, or
// (odd bytes) cut into members whose headers are well formed, so that the
// fuzzer reaches the extraction itself past the header checksums; and
// (its second bit) whether the extraction keeps only what a repository
// snapshot carries, when nothing else may be written, links included.
#include <filesystem>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/tar_sandbox.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/service/repository/tar_extract.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefixes[] = {"", "./", "/", "objects/"};
constexpr unsigned kPerms[] = {0644, 0000, 04755};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ostrel::fuzz::TarSandbox sandbox("fuzz-snapshot");
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string archive = ostrel::fuzz::TarOf(in, mode, kPrefixes, kPerms);

  const std::string target = sandbox.FreshTarget();
  ostrel::StringReader reader(archive);
  const bool snapshot = (mode & 2) != 0;
  const ostrel::Error err =
      snapshot ? ostrel::service::repository::extractTarToDirectory(ostrel::Context(), ostrel::log::Logger(), reader,
                                                                    target, ostrel::localrepo::IsSnapshotMember)
               : ostrel::service::repository::extractTarToDirectory(ostrel::Context(), ostrel::log::Logger(), reader,
                                                                    target);
  if (err) (void)err.Message();

  sandbox.CheckOutside();
  // The owner can always remove what was written, on failure too.
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status st = it->symlink_status();
    const std::string path = it->path().string();
    ostrel::fuzz::CheckExtracted(path, st);
    if (snapshot) {
      const std::string rel = path.substr(target.size() + 1);
      FUZZ_CHECK(st.type() != fs::file_type::symlink, path);
      FUZZ_CHECK(ostrel::localrepo::IsSnapshotMember(rel, st.type() == fs::file_type::directory), path);
    }
    if (st.type() == fs::file_type::regular) {
      FUZZ_CHECK((st.permissions() & (fs::perms::set_uid | fs::perms::set_gid)) == fs::perms::none, path);
    }
    if (!err && st.type() == fs::file_type::symlink) ostrel::fuzz::CheckResolvesInside(path, target);
  }
  return 0;
}
