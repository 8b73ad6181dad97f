#include "internal/helper/fstype/fstype.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace ostrel::fstype {

namespace {

constexpr size_t kMaxName = 16;

std::string Cut(std::string name) {
  if (const size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  if (name.size() > kMaxName) name.resize(kMaxName);
  return name.empty() ? "unknown" : name;
}

// The kernel reports file-system types by name only in the mount table: the
// last mount of the path's device there is the one that holds it.
std::string FromMountTable(dev_t dev) {
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line, found;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno;
    if (!(fields >> id >> parent >> devno) || devno != want) continue;
    const size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream rest(line.substr(sep + 3));
    std::string type;
    if (rest >> type) found = type;
  }
  return found;
}

// For a device the mount table does not show (a file inside an overlay
// layer, say): the names of the commonest magic numbers.
std::string FromMagic(int64_t magic) {
  static constexpr struct {
    int64_t magic;
    const char* name;
  } kNames[] = {
      {0xEF53, "ext4"},          {0x58465342, "xfs"},   {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"},
      {0x794C7630, "overlay"},   {0x6969, "nfs"},       {0x2FC12FC1, "zfs"},   {0x9FA0, "proc"},
      {0x65735546, "fuse"},      {0x62656572, "sysfs"},
  };
  for (const auto& n : kNames) {
    if (n.magic == magic) return n.name;
  }
  return "";
}

}  // namespace

std::string FileSystem(const std::string& path) {
  struct stat st {};
  struct statfs fs {};
  if (::stat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &fs) != 0) return "unknown";
  std::string name = FromMountTable(st.st_dev);
  if (name.empty()) name = FromMagic(static_cast<int64_t>(fs.f_type));
  return Cut(std::move(name));
}

}  // namespace ostrel::fstype
