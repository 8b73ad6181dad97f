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
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/archive/archivetest/archivetest.h"
#include "internal/base/os.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/service/repository/tar_extract.h"

namespace {

namespace fs = std::filesystem;

std::string root;  // holds "outside" and "target" and nothing else

std::string Structured(ostrel::fuzz::Input& in) {
  static constexpr char kTypes[] = {'0', '1', '2', '3', '5', '6', '0', '5'};
  static constexpr const char* kPrefixes[] = {"", "./", "/", "objects/"};
  ostrel::archivetest::RawTar tar;
  for (int members = 0; !in.empty() && members < 32; ++members) {
    const uint8_t kind = in.Byte();
    const std::string name = std::string(kPrefixes[kind >> 6]) + std::string(in.Piece());
    const std::string link(in.Piece());
    const std::string content(in.Piece());
    const unsigned perm = (kind & 16) ? 04755 : (kind & 8) ? 0000 : 0644;
    tar.Add(name, kTypes[kind & 7], kTypes[kind & 7] == '0' ? content : "", link, perm);
  }
  return tar.Bytes();
}

bool Below(const std::string& path, const std::string& dir) { return path == dir || path.starts_with(dir + "/"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-snapshot-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  root = fs::canonical(pattern).string();
  if (ostrel::os::MkdirAll(root + "/outside", 0755)) std::abort();
  std::ofstream(root + "/outside/secret") << "secret";
  std::atexit([] { (void)ostrel::os::RemoveAll(root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string archive = (mode & 1) ? Structured(in) : std::string(in.Rest());

  const std::string target = root + "/target";
  if (ostrel::os::RemoveAll(target) || ::mkdir(target.c_str(), 0700) != 0) std::abort();
  ostrel::StringReader reader(archive);
  const bool snapshot = (mode & 2) != 0;
  const ostrel::Error err =
      snapshot ? ostrel::service::repository::extractTarToDirectory(ostrel::Context(), ostrel::log::Logger(), reader,
                                                                    target, ostrel::localrepo::IsSnapshotMember)
               : ostrel::service::repository::extractTarToDirectory(ostrel::Context(), ostrel::log::Logger(), reader,
                                                                    target);
  if (err) (void)err.Message();

  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    ++entries;
    FUZZ_CHECK(e.path().filename() == "outside" || e.path().filename() == "target", e.path().string());
  }
  FUZZ_CHECK(entries == 2, "root entries");
  std::size_t outside = 0;
  for (const auto& e : fs::directory_iterator(root + "/outside")) {
    ++outside;
    FUZZ_CHECK(e.path().filename() == "secret" && e.is_regular_file(), e.path().string());
  }
  FUZZ_CHECK(outside == 1, "outside entries");
  // The owner can always remove what was written, on failure too.
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status st = it->symlink_status();
    const std::string path = it->path().string();
    FUZZ_CHECK(st.type() == fs::file_type::directory || st.type() == fs::file_type::regular ||
                   st.type() == fs::file_type::symlink,
               path);
    if (snapshot) {
      const std::string rel = path.substr(target.size() + 1);
      FUZZ_CHECK(st.type() != fs::file_type::symlink, path);
      FUZZ_CHECK(ostrel::localrepo::IsSnapshotMember(rel, st.type() == fs::file_type::directory), path);
    }
    if (st.type() == fs::file_type::directory) {
      FUZZ_CHECK((st.permissions() & fs::perms::owner_all) == fs::perms::owner_all, path);
    }
    if (st.type() == fs::file_type::regular) {
      FUZZ_CHECK((st.permissions() & (fs::perms::set_uid | fs::perms::set_gid)) == fs::perms::none, path);
    }
    if (!err && st.type() == fs::file_type::symlink) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) != nullptr) FUZZ_CHECK(Below(resolved, target), path + " -> " + resolved);
    }
  }
  return 0;
}
