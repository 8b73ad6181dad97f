// What the targets of tar extractors share: a sandbox directory holding
// "outside" (one file, "secret") beside "target", which each input's
// extraction gets afresh; the check that nothing appeared or changed
// beside the target; and archives of well-formed members cut from the
// input, so that the fuzzer reaches the extraction past the header
// checksums.
#ifndef OSTREL_FUZZ_TAR_SANDBOX_H_
#define OSTREL_FUZZ_TAR_SANDBOX_H_

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/archive/archivetest/archivetest.h"
#include "internal/base/os.h"

namespace ostrel::fuzz {

// Whether path lies at or below dir.
inline bool Below(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// Fails unless what an extraction left at path (st, not following a link)
// is a directory whose owner can always read, write and search it (so that
// it can be moved and removed), a regular file or a symbolic link.
inline void CheckExtracted(const std::string& path, const std::filesystem::file_status& st) {
  namespace fs = std::filesystem;
  FUZZ_CHECK(st.type() == fs::file_type::directory || st.type() == fs::file_type::regular ||
                 st.type() == fs::file_type::symlink,
             path);
  if (st.type() == fs::file_type::directory) {
    FUZZ_CHECK((st.permissions() & fs::perms::owner_all) == fs::perms::owner_all, path);
  }
}

// Fails if the link at path resolves to anywhere outside dir (a link that
// resolves nowhere passes).
inline void CheckResolvesInside(const std::string& path, const std::string& dir) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) FUZZ_CHECK(Below(resolved, dir), path + " -> " + resolved);
}

// The sandbox of one target, removed with everything in it when the object
// goes (at exit, for the static one of a target).
class TarSandbox {
 public:
  // A new sandbox under $TMPDIR (or /tmp) whose name begins with prefix.
  explicit TarSandbox(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = std::filesystem::canonical(pattern).string();
    if (os::MkdirAll(root_ + "/outside", 0755)) std::abort();
    std::ofstream(root_ + "/outside/secret") << "secret";
  }
  ~TarSandbox() { (void)os::RemoveAll(root_); }
  TarSandbox(const TarSandbox&) = delete;
  TarSandbox& operator=(const TarSandbox&) = delete;

  // The path of a target directory that is new and empty (mode 0700).
  std::string FreshTarget() const {
    const std::string target = root_ + "/target";
    if (os::RemoveAll(target) || ::mkdir(target.c_str(), 0700) != 0) std::abort();
    return target;
  }

  // Fails unless the sandbox still holds just "outside", as it was made,
  // and the target.
  void CheckOutside() const {
    namespace fs = std::filesystem;
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root_)) {
      ++entries;
      FUZZ_CHECK(e.path().filename() == "outside" || e.path().filename() == "target", e.path().string());
    }
    FUZZ_CHECK(entries == 2, "root entries");
    std::size_t outside = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/outside")) {
      ++outside;
      FUZZ_CHECK(e.path().filename() == "secret" && e.is_regular_file(), e.path().string());
    }
    FUZZ_CHECK(outside == 1, "outside entries");
  }

 private:
  std::string root_;
};

// The archive the rest of in holds: taken as it is, or (for an odd mode)
// up to 32 members cut from it: a kind byte, then the name
// (after the prefix the kind's top two bits pick), the link target and the
// content, each up to a NUL. The kind's low three bits pick the type
// (regular files, hard and symbolic links, character devices,
// directories, FIFOs), bit 4 the mode perms[2], else bit 3 perms[1], else
// perms[0]; only regular files carry their content.
inline std::string TarOf(Input& in, uint8_t mode, const char* const (&prefixes)[4], const unsigned (&perms)[3]) {
  if ((mode & 1) == 0) return std::string(in.Rest());
  static constexpr char kTypes[] = {'0', '1', '2', '3', '5', '6', '0', '5'};
  archivetest::RawTar tar;
  for (int members = 0; !in.empty() && members < 32; ++members) {
    const uint8_t kind = in.Byte();
    const std::string name = std::string(prefixes[kind >> 6]) + std::string(in.Piece());
    const std::string link(in.Piece());
    const std::string content(in.Piece());
    const unsigned perm = (kind & 16) ? perms[2] : (kind & 8) ? perms[1] : perms[0];
    tar.Add(name, kTypes[kind & 7], kTypes[kind & 7] == '0' ? content : "", link, perm);
  }
  return tar.Bytes();
}

}  // namespace ostrel::fuzz

#endif  // OSTREL_FUZZ_TAR_SANDBOX_H_
