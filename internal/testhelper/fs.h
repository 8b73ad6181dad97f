// File-system helpers for tests: a fresh directory that is removed with
// everything inside, whatever the modes its tests left on it.
#ifndef OSTREL_INTERNAL_TESTHELPER_FS_H_
#define OSTREL_INTERNAL_TESTHELPER_FS_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ostrel::testhelper {

// A new directory under $TMPDIR (or /tmp), removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel inside the directory.
  std::string Join(std::string_view rel) const;
  // Creates the directory rel with its parents and returns its path.
  std::string Mkdir(std::string_view rel) const;
  // Writes the file rel (creating its parents) and returns its path.
  std::string Write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// Writes an executable shell script with body at path, inside dir; path.
// A path outside dir fails the calling test.
std::string WriteScript(const TempDir& dir, const std::string& path, const std::string& body);

// While it lives, file permissions bind the calling thread even when it
// runs as root: the capabilities that bypass them leave its effective set
// and come back when the object goes. Capabilities belong to threads, so
// work done on other threads meanwhile is not affected.
class EnforceFilePermissions {
 public:
  EnforceFilePermissions();
  ~EnforceFilePermissions();
  EnforceFilePermissions(const EnforceFilePermissions&) = delete;
  EnforceFilePermissions& operator=(const EnforceFilePermissions&) = delete;

 private:
  unsigned int saved_effective_ = 0;
  bool changed_ = false;
};

// The whole content of a file; fails the calling test when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_FS_H_
