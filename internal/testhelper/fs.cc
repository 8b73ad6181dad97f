/*
 * Gives tests a uniquely named temporary directory, fills it with files and scripts, and clears it
 * away again even after modes were changed. Mkdir, Write and WriteScript build their paths through
 * Join, so relative names land under the directory made by the constructor. The permission guard
 * is separate: its constructor reads the thread's capabilities, masks two bits and remembers the
 * old word, and its destructor puts that word back if the change succeeded.
 */
#include "internal/testhelper/fs.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/filepath.h"
#include "internal/base/os.h"

namespace ostrel::testhelper {
namespace fs = std::filesystem;

TempDir::TempDir() {
  auto made = os::MkdirTemp("", "ostrel-test-*");
  if (!made) ADD_FAILURE() << made.error().Message();
  // Never the working directory, even when the directory could not be made.
  path_ = made.value_or(os::TempDir() + "/ostrel-test-unavailable");
}

TempDir::~TempDir() {
  // Tests leave directories without search or write permission behind: give
  // each back to its owner (never through a link) and retry, since a
  // directory that could not be listed shows its own children only then.
  std::error_code ec;
  // Errors go to ec because a destructor must not throw; the loop ends once the path is gone, or
  // after eight passes.
  for (int pass = 0; pass < 8 && fs::exists(fs::symlink_status(path_, ec)); ++pass) {
    ::chmod(path_.c_str(), 0700);
    // The body opens a directory before increment tries to descend into it, so one pass can reach
    // below it.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
  }
}

std::string TempDir::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::Mkdir(std::string_view rel) const {
  fs::create_directories(Join(rel));
  return Join(rel);
}

// The mode is applied with chmod at the end, because the stream creates files under the umask and
// leaves an existing file's mode alone.
std::string TempDir::Write(std::string_view rel, std::string_view content, mode_t mode) const {
  const std::string path = Join(rel);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
  return path;
}

std::string WriteScript(const TempDir& dir, const std::string& path, const std::string& body) {
  auto rel = filepath::Rel(dir.path(), path);
  EXPECT_TRUE(rel.has_value()) << path;
  return dir.Write(rel.value_or("stray"), "#!/bin/sh\n" + body + "\n", 0755);
}

namespace {

// Both capability numbers are below 32, so the mask fits the low word, data[0].
constexpr unsigned int kDACCapabilities = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

EnforceFilePermissions::EnforceFilePermissions() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface fills two 32-bit sets, so a single struct would be overrun.
  __user_cap_data_struct data[2];
  if (::syscall(SYS_capget, &header, data) != 0) return;
  saved_effective_ = data[0].effective;
  if ((saved_effective_ & kDACCapabilities) == 0) return;
  // The permitted set keeps the bits, which is what lets the destructor raise them again.
  data[0].effective &= ~kDACCapabilities;
  if (::syscall(SYS_capset, &header, data) != 0) {
    ADD_FAILURE() << "capset: " << std::strerror(errno);
    return;
  }
  changed_ = true;
}

EnforceFilePermissions::~EnforceFilePermissions() {
  if (!changed_) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2];
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective = saved_effective_;
  ::syscall(SYS_capset, &header, data);
}

// A failed open is reported without stopping the test, and the result is then empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace ostrel::testhelper
