// Helpers shared by the configuration tests: temporary directories, files,
// executable scripts and fresh self-signed key pairs.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_TESTUTIL_TEST_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_TESTUTIL_TEST_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/ostrel/config/config.h"
#include "internal/testhelper/tls.h"

namespace ostrel::config::testing {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

  // Creates the directory rel (with its parents) and returns its path.
  std::string Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(Join(rel));
    return Join(rel);
  }
  // Writes a file rel with the given content and mode and returns its path.
  std::string Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::filesystem::create_directories(std::filesystem::path(Join(rel)).parent_path());
    std::ofstream(Join(rel), std::ios::binary | std::ios::trunc) << content;
    ::chmod(Join(rel).c_str(), mode);
    return Join(rel);
  }

 private:
  std::string path_;
};

inline Result<Cfg> LoadText(const std::string& text) {
  std::istringstream in(text);
  return Load(in);
}

// Self-signed key pairs for "localhost".
using testhelper::NewKeyPair;
using testhelper::PemPair;

}  // namespace ostrel::config::testing

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_TESTUTIL_TEST_H_
