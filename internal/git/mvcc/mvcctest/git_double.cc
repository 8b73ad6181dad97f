// A stand-in for the Git build with the "mvcc" reference backend, which no
// Git source available here has. It understands just enough for tests of
// MVCC caches, and honours the environment a cache hands to Git:
//
//   GIT_MVCC_MANIFEST       the version to read (read-only caches);
//   GIT_MVCC_MANIFEST_PATH  a file holding the version to build on
//                           (writer caches); after a write, the program
//                           replaces its content with the new manifest's
//                           hash and a line feed.
//
// Reference tables are text files of "<object ID> <reference>" lines; a
// later table overrides an earlier one, and the all-zero ID deletes.
//
// Usage (the command factory's argument shape):
//   git [--git-dir <dir> | -C <dir>] [-c <key>=<value>]... <subcommand> ...
//     version                       prints a Git version
//     for-each-ref                  prints "<id> <reference>" lines, sorted
//     update-ref [-m <msg>] <ref> <id>
//                                   writes a table with the one update and a
//                                   new manifest listing it after the base's
//
// Failures print "fatal: ..." to standard error and exit 128.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/mvcc/manifest.h"
#include "internal/git/mvcc/mvcctest/mvcctest.h"

namespace ostrel::mvcc::mvcctest {
namespace {

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "fatal: %s\n", msg.c_str());
  std::exit(128);
}

std::string mustRead(const std::string& path) {
  Result<std::string> data = os::ReadFile(path);
  if (!data) fatal(data.error().Message());
  return *data;
}

std::string chomp(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Manifest load(const std::string& mvcc_dir, const std::string& hash) {
  Result<std::string> rel = manifestRelPath(hash);
  if (!rel) fatal(rel.error().Message());
  Result<Manifest> m = ParseManifest(mustRead(filepath::Join(mvcc_dir, *rel)));
  if (!m) fatal("manifest " + hash + ": " + m.error().Message());
  return *m;
}

std::map<std::string, std::string> references(const std::string& mvcc_dir, const Manifest& m) {
  std::map<std::string, std::string> refs;
  for (const std::string& table : m.RefPaths()) {
    const std::string content = mustRead(filepath::Join(mvcc_dir, table));
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end = content.find('\n', pos);
      if (end == std::string::npos) end = content.size();
      const std::string line = content.substr(pos, end - pos);
      pos = end + 1;
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string oid = line.substr(0, space), name = line.substr(space + 1);
      if (oid.find_first_not_of('0') == std::string::npos) {
        refs.erase(name);
      } else {
        refs[name] = oid;
      }
    }
  }
  return refs;
}

void writeAtomic(const std::string& path, const std::string& content) {
  if (Error err = os::MkdirAll(filepath::Dir(path), 0755)) fatal(err.Message());
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) fatal("cannot create " + tmp);
  Error err = FdWriter(fd).Write(content);
  ::close(fd);
  if (err || ::rename(tmp.c_str(), path.c_str()) != 0) fatal("cannot write " + path);
}

int forEachRef(const std::string& mvcc_dir) {
  std::string hash;
  if (const char* ro = std::getenv("GIT_MVCC_MANIFEST")) {
    hash = ro;
  } else if (const char* path = std::getenv("GIT_MVCC_MANIFEST_PATH")) {
    hash = chomp(mustRead(path));
  } else {
    fatal("mvcc: no version given");
  }
  for (const auto& [name, oid] : references(mvcc_dir, load(mvcc_dir, hash))) std::printf("%s %s\n", oid.c_str(), name.c_str());
  return 0;
}

int updateRef(const std::string& mvcc_dir, const std::vector<std::string>& args) {
  const char* manifest_path = std::getenv("GIT_MVCC_MANIFEST_PATH");
  if (manifest_path == nullptr) fatal("mvcc: this version is read-only");
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "-m") {
      i++;
    } else if (!args[i].starts_with("-")) {
      operands.push_back(args[i]);
    }
  }
  if (operands.size() != 2) fatal("usage: update-ref <ref> <id>");

  const std::string base_hash = chomp(mustRead(manifest_path));
  const Manifest base = load(mvcc_dir, base_hash);
  const std::string table_content = operands[1] + " " + operands[0] + "\n";
  const std::string table = "tables/" + SHA256Hex(base_hash + table_content).substr(0, 16) + ".ref";
  writeAtomic(filepath::Join(mvcc_dir, table), table_content);

  Version next;
  next.paths = base.Paths;
  for (const std::string& ref : base.RefPaths()) {
    for (uint32_t i = 0; i < base.Paths.size(); i++) {
      if (base.Paths[i] == ref) {
        next.refs.push_back(i);
        break;
      }
    }
  }
  next.refs.push_back(uint32_t(next.paths.size()));
  next.paths.push_back(table);
  std::tie(next.objStart, next.objCount) = base.ObjRange();

  const std::string manifest = EncodeVersion(next);
  const std::string hash = SHA256Hex(manifest);
  writeAtomic(filepath::Join(mvcc_dir, manifestRelPath(hash).value()), manifest);
  writeAtomic(manifest_path, hash + "\n");
  return 0;
}

int run(const std::vector<std::string>& argv) {
  std::string git_dir = ".";
  size_t i = 1;
  for (; i < argv.size() && argv[i].starts_with("-"); i++) {
    if ((argv[i] == "--git-dir" || argv[i] == "-C") && i + 1 < argv.size()) {
      git_dir = argv[++i];
    } else if (argv[i].starts_with("--git-dir=")) {
      git_dir = argv[i].substr(10);
    } else if (argv[i] == "-c") {
      i++;
    } else if (argv[i] == "--version") {
      break;
    }
  }
  if (i >= argv.size()) fatal("no subcommand");
  const std::string sub = argv[i];
  const std::vector<std::string> args(argv.begin() + i + 1, argv.end());
  const std::string mvcc_dir = filepath::Join(git_dir, "mvcc");
  if (sub == "version" || sub == "--version") {
    std::printf("git version 2.50.1\n");
    return 0;
  }
  if (sub == "for-each-ref") return forEachRef(mvcc_dir);
  if (sub == "update-ref") return updateRef(mvcc_dir, args);
  fatal("mvcc test double: unsupported subcommand " + sub);
}

}  // namespace
}  // namespace ostrel::mvcc::mvcctest

int main(int argc, char** argv) {
  return ostrel::mvcc::mvcctest::run(std::vector<std::string>(argv, argv + argc));
}
