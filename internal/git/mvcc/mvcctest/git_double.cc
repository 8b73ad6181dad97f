// A stand-in for the Git build with the "mvcc" reference backend, which no
// Git source available here has. It understands just enough for tests of
// MVCC caches and of the migration to the backend, and honours the
// environment the server hands to Git:
//
//   GIT_MVCC_MANIFEST       the version to read (read-only caches);
//   GIT_MVCC_MANIFEST_PATH  a file holding the version to build on
//                           (writer caches); after a write, the program
//                           replaces its content with the new manifest's
//                           hash and a line feed;
//   GIT_REFERENCE_BACKEND   "mvcc://<dir>": update-ref writes into the
//                           store <dir>/mvcc and moves its pointer.
//
// Without any of them, an "mvcc" repository is read at its pointer.
//
// Reference tables are text files of "<value> <reference>" lines, where the
// value is an object ID or "ref:<target>" for a symbolic reference; a later
// table overrides an earlier one, and the all-zero ID deletes.
//
// Usage (the command factory's argument shape):
//   git [--git-dir <dir> | -C <dir>] [-c <key>=<value>]... <subcommand> ...
//     version                       prints a Git version
//     for-each-ref                  prints "<value> <reference>" lines, sorted
//     update-ref [-m <msg>] <ref> <id>
//                                   writes a table with the one update and a
//                                   new manifest listing it after the base's
//     update-ref -z --stdin [--no-deref]
//                                   Git's transaction protocol (start,
//                                   update, symref-update, prepare, commit,
//                                   abort); old values are not checked
//     refs migrate --ref-format=mvcc --no-reflog --dry-run
//                                   converts the repository's references
//                                   (read with the master build) into
//                                   <dir>/ref_migration.XXXXXX holding mvcc/,
//                                   HEAD and refs/, and prints where
//     fsck ...                      in an "mvcc" repository: the master
//                                   build's fsck of a files repository that
//                                   borrows the objects and lists the store's
//                                   references
// Any other use, and every subcommand in a repository on another backend,
// runs the master build with the same arguments.
//
// Failures print "fatal: ..." to standard error and exit 128.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/mvcc/manifest.h"
#include "internal/git/mvcc/mvcctest/mvcctest.h"
#include "internal/git/repository_format.h"

extern char** environ;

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

// Writes straight to the descriptor: the server waits for each answer of
// the transaction protocol before it sends more.
void say(const std::string& text) {
  if (Error err = FdWriter(1).Write(text)) fatal(err.Message());
}

// The environment of the master build: without the variables that steer
// this stand-in or point Git at this build's programs.
std::vector<std::string> masterEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "GIT_EXEC_PATH" || name == "GIT_REFERENCE_BACKEND" || name.starts_with("GIT_MVCC_")) continue;
    env.push_back(entry);
  }
  return env;
}

[[noreturn]] void execMaster(const std::vector<std::string>& args) {
  std::vector<std::string> words{OSTREL_MASTER_GIT};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = masterEnv();
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(OSTREL_MASTER_GIT, argv.data(), envp.data());
  fatal("exec " + std::string(OSTREL_MASTER_GIT) + " failed");
}

// Runs the master build; its exit code and standard output.
std::pair<int, std::string> runMaster(const std::vector<std::string>& args) {
  std::vector<std::string> argv{OSTREL_MASTER_GIT};
  argv.insert(argv.end(), args.begin(), args.end());
  exec::Cmd cmd(Context(), argv);
  cmd.Env = masterEnv();
  StringWriter out;
  cmd.Stdout = &out;
  cmd.Stderr = nullptr;
  Error err = cmd.Start();
  if (!err) err = cmd.Wait();
  if (err) {
    if (const auto* exit = As<exec::ExitError>(err)) return {exit->ExitCode(), out.str()};
    fatal(err.Message());
  }
  return {0, out.str()};
}

// Name -> value ("<object ID>" or "ref:<target>").
using RefMap = std::map<std::string, std::string>;

Manifest load(const std::string& mvcc_dir, const std::string& hash) {
  Result<std::string> rel = manifestRelPath(hash);
  if (!rel) fatal(rel.error().Message());
  Result<Manifest> m = ParseManifest(mustRead(filepath::Join(mvcc_dir, *rel)));
  if (!m) fatal("manifest " + hash + ": " + m.error().Message());
  return *m;
}

RefMap references(const std::string& mvcc_dir, const Manifest& m) {
  RefMap refs;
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
      const std::string value = line.substr(0, space), name = line.substr(space + 1);
      if (value.find_first_not_of('0') == std::string::npos) {
        refs.erase(name);
      } else {
        refs[name] = value;
      }
    }
  }
  return refs;
}

void writeAtomic(const std::string& path, const std::string& content, mode_t mode = 0444) {
  if (Error err = os::MkdirAll(filepath::Dir(path), 0755)) fatal(err.Message());
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fatal("cannot create " + tmp);
  Error err = FdWriter(fd).Write(content);
  ::close(fd);
  if (err || ::rename(tmp.c_str(), path.c_str()) != 0) fatal("cannot write " + path);
}

// Writes a table of the updates (name, value) and a manifest that lists it
// after the tables of base (none for an empty base); the new manifest's hash.
std::string writeVersion(const std::string& mvcc_dir, const std::string& base_hash,
                         const std::vector<std::pair<std::string, std::string>>& updates) {
  std::string table_content;
  for (const auto& [name, value] : updates) table_content += value + " " + name + "\n";
  const std::string table = "tables/" + SHA256Hex(base_hash + table_content).substr(0, 16) + ".ref";
  writeAtomic(filepath::Join(mvcc_dir, table), table_content);

  Version next;
  if (!base_hash.empty()) {
    const Manifest base = load(mvcc_dir, base_hash);
    next.paths = base.Paths;
    for (const std::string& ref : base.RefPaths()) {
      for (uint32_t i = 0; i < base.Paths.size(); i++) {
        if (base.Paths[i] == ref) {
          next.refs.push_back(i);
          break;
        }
      }
    }
    std::tie(next.objStart, next.objCount) = base.ObjRange();
  }
  next.refs.push_back(uint32_t(next.paths.size()));
  next.paths.push_back(table);

  const std::string manifest = EncodeVersion(next);
  const std::string hash = SHA256Hex(manifest);
  writeAtomic(filepath::Join(mvcc_dir, manifestRelPath(hash).value()), manifest);
  return hash;
}

bool isMvccRepository(const std::string& git_dir) {
  Result<git::ReferenceBackend> backend = git::DetectReferenceBackend(Context(), git_dir);
  return backend && backend->Name == "mvcc";
}

std::string absolute(const std::string& path) {
  if (filepath::IsAbs(path)) return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) fatal("getcwd failed");
  return filepath::Join(cwd, path);
}

std::string pointer(const std::string& mvcc_dir) { return chomp(mustRead(filepath::Join(mvcc_dir, "manifest"))); }

// The version to read: the cache's, else the repository's pointer.
std::string readVersion(const std::string& mvcc_dir) {
  if (const char* ro = std::getenv("GIT_MVCC_MANIFEST")) return ro;
  if (const char* path = std::getenv("GIT_MVCC_MANIFEST_PATH")) return chomp(mustRead(path));
  return pointer(mvcc_dir);
}

int forEachRef(const std::string& mvcc_dir) {
  for (const auto& [name, value] : references(mvcc_dir, load(mvcc_dir, readVersion(mvcc_dir)))) {
    say(value + " " + name + "\n");
  }
  return 0;
}

int updateRefArgs(const std::string& mvcc_dir, const std::vector<std::string>& args) {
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
  const std::string hash = writeVersion(mvcc_dir, chomp(mustRead(manifest_path)), {{operands[0], operands[1]}});
  writeAtomic(manifest_path, hash + "\n");
  return 0;
}

// One NUL-terminated field of standard input; nullopt at its end.
std::optional<std::string> readField() {
  std::string field;
  for (;;) {
    char c;
    const ssize_t n = ::read(0, &c, 1);
    if (n == 0) {
      if (!field.empty()) fatal("truncated input");
      return std::nullopt;
    }
    if (n < 0) fatal("read failed");
    if (c == '\0') return field;
    field.push_back(c);
  }
}

std::string mustField() {
  std::optional<std::string> f = readField();
  if (!f) fatal("truncated input");
  return *f;
}

int updateRefStdin(const std::string& git_dir) {
  // Where the transaction goes: a store of its own, or the writer cache's.
  std::string store_dir;
  const char* manifest_path = std::getenv("GIT_MVCC_MANIFEST_PATH");
  if (const char* uri = std::getenv("GIT_REFERENCE_BACKEND")) {
    const std::string text = uri;
    if (!text.starts_with("mvcc://")) fatal("unsupported reference backend " + text);
    store_dir = filepath::Join(text.substr(7), "mvcc");
  } else if (manifest_path != nullptr) {
    store_dir = filepath::Join(git_dir, "mvcc");
  } else {
    fatal("mvcc: this version is read-only");
  }

  std::vector<std::pair<std::string, std::string>> updates;
  while (std::optional<std::string> cmd = readField()) {
    if (cmd->empty()) continue;
    if (*cmd == "start" || *cmd == "prepare" || *cmd == "abort") {
      if (*cmd != "prepare") updates.clear();
      say(*cmd + ": ok\n");
    } else if (*cmd == "commit") {
      const std::string base = manifest_path != nullptr && store_dir == filepath::Join(git_dir, "mvcc")
                                   ? chomp(mustRead(manifest_path))
                                   : pointer(store_dir);
      const std::string hash = writeVersion(store_dir, base, updates);
      if (std::getenv("GIT_REFERENCE_BACKEND") != nullptr) {
        if (Error err = WritePointer(store_dir, hash)) fatal(err.Message());
      } else {
        writeAtomic(manifest_path, hash + "\n");
      }
      updates.clear();
      say("commit: ok\n");
    } else if (cmd->starts_with("update ")) {
      const std::string name = cmd->substr(7), value = mustField();
      (void)mustField();  // the old value
      updates.emplace_back(name, value);
    } else if (cmd->starts_with("symref-update ")) {
      const std::string name = cmd->substr(14), target = mustField();
      (void)mustField();  // the old value
      updates.emplace_back(name, "ref:" + target);
    } else {
      fatal("unknown command: " + *cmd);
    }
  }
  return 0;
}

// The master build's view of the references of git_dir, HEAD included.
RefMap readRefs(const std::string& git_dir) {
  RefMap refs;
  auto [code, out] =
      runMaster({"--git-dir", git_dir, "for-each-ref", "--format=%(refname)%00%(symref)%00%(objectname)"});
  if (code != 0) fatal("for-each-ref failed");
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    const std::string line = out.substr(pos, end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    const size_t a = line.find('\0'), b = line.find('\0', a + 1);
    if (a == std::string::npos || b == std::string::npos) fatal("unexpected for-each-ref output");
    const std::string name = line.substr(0, a), symref = line.substr(a + 1, b - a - 1);
    refs[name] = symref.empty() ? line.substr(b + 1) : "ref:" + symref;
  }
  if (auto [sym_code, target] = runMaster({"--git-dir", git_dir, "symbolic-ref", "-q", "HEAD"}); sym_code == 0) {
    refs["HEAD"] = "ref:" + chomp(target);
  } else if (auto [oid_code, oid] = runMaster({"--git-dir", git_dir, "rev-parse", "-q", "--verify", "HEAD"});
             oid_code == 0) {
    refs["HEAD"] = chomp(oid);
  }
  return refs;
}

int migrateRefs(const std::string& git_dir, const std::vector<std::string>& args) {
  bool dry_run = false, to_mvcc = false;
  for (const std::string& a : args) {
    if (a == "--dry-run") dry_run = true;
    if (a == "--ref-format=mvcc") to_mvcc = true;
  }
  if (args.empty() || args[0] != "migrate" || !dry_run || !to_mvcc) {
    fatal("mvcc test double: only a dry-run migration to mvcc is supported");
  }
  const RefMap refs = readRefs(git_dir);

  std::string dir = filepath::Join(absolute(git_dir), "ref_migration.XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) fatal("cannot create " + dir);

  const std::string store = filepath::Join(dir, "mvcc");
  const std::string hash = writeVersion(store, "", {refs.begin(), refs.end()});
  if (Error err = WritePointer(store, hash)) fatal(err.Message());
  writeAtomic(filepath::Join(dir, "HEAD"), "ref: refs/heads/.invalid\n", 0644);
  writeAtomic(filepath::Join(dir, "refs", "heads"), "this repository uses the mvcc format\n", 0644);
  say("Finished dry-run migration of refs, the result can be found at '" + dir + "'\n");
  return 0;
}

// fsck of an "mvcc" repository: its objects and the references of its
// current version, as a files repository shows them to the master build.
int fsckMvcc(const std::string& git_dir, const std::vector<std::string>& globals,
             const std::vector<std::string>& args) {
  const std::string mvcc_dir = filepath::Join(git_dir, "mvcc");
  const RefMap refs = references(mvcc_dir, load(mvcc_dir, pointer(mvcc_dir)));
  Result<git::ObjectHash> hash = git::DetectObjectHash(Context(), git_dir);
  if (!hash) fatal(hash.error().Message());
  Result<std::string> view = os::MkdirTemp("", "mvcc-fsck-*");
  if (!view) fatal(view.error().Message());
  std::string packed = "# pack-refs with: peeled sorted \n";
  writeAtomic(filepath::Join(*view, "objects", "info", "alternates"), filepath::Join(absolute(git_dir), "objects") + "\n");
  for (const auto& [name, value] : refs) {
    const std::string text = value.starts_with("ref:") ? "ref: " + value.substr(4) + "\n" : value + "\n";
    if (name == "HEAD" || value.starts_with("ref:")) {
      writeAtomic(filepath::Join(*view, name), text);
    } else {
      packed += value + " " + name + "\n";
    }
  }
  if (!refs.contains("HEAD")) writeAtomic(filepath::Join(*view, "HEAD"), "ref: refs/heads/main\n");
  writeAtomic(filepath::Join(*view, "packed-refs"), packed);
  if (Error err = os::MkdirAll(filepath::Join(*view, "refs"), 0755)) fatal(err.Message());
  writeAtomic(filepath::Join(*view, "config"), "[core]\n\trepositoryformatversion = 1\n\tbare = true\n"
                                                "[extensions]\n\tobjectformat = " + hash->Format + "\n");

  std::vector<std::string> master_args = globals;
  master_args.insert(master_args.end(), {"--git-dir", *view, "fsck"});
  master_args.insert(master_args.end(), args.begin(), args.end());
  std::vector<std::string> argv{OSTREL_MASTER_GIT};
  argv.insert(argv.end(), master_args.begin(), master_args.end());
  exec::Cmd cmd(Context(), argv);
  cmd.Env = masterEnv();
  FdWriter out(1), err_out(2);
  cmd.Stdout = &out;
  cmd.Stderr = &err_out;
  Error err = cmd.Start();
  if (!err) err = cmd.Wait();
  (void)os::RemoveAll(*view);
  if (err) {
    if (const auto* exit = As<exec::ExitError>(err)) return exit->ExitCode();
    fatal(err.Message());
  }
  return 0;
}

int run(const std::vector<std::string>& argv) {
  std::string git_dir = ".";
  // The options before the subcommand other than the repository's.
  std::vector<std::string> globals;
  size_t i = 1;
  for (; i < argv.size() && argv[i].starts_with("-"); i++) {
    if ((argv[i] == "--git-dir" || argv[i] == "-C") && i + 1 < argv.size()) {
      git_dir = argv[++i];
    } else if (argv[i].starts_with("--git-dir=")) {
      git_dir = argv[i].substr(10);
    } else if (argv[i] == "-c" && i + 1 < argv.size()) {
      globals.push_back(argv[i]);
      globals.push_back(argv[++i]);
    } else if (argv[i] == "--version") {
      break;
    } else {
      globals.push_back(argv[i]);
    }
  }
  if (i >= argv.size()) fatal("no subcommand");
  const std::string sub = argv[i];
  const std::vector<std::string> args(argv.begin() + i + 1, argv.end());
  const std::string mvcc_dir = filepath::Join(git_dir, "mvcc");
  const bool mvcc_repo = isMvccRepository(git_dir);
  const bool cache = std::getenv("GIT_MVCC_MANIFEST") != nullptr || std::getenv("GIT_MVCC_MANIFEST_PATH") != nullptr;
  const bool stdin_mode = std::find(args.begin(), args.end(), "--stdin") != args.end();

  if (sub == "version" || sub == "--version") {
    say("git version 2.50.1\n");
    return 0;
  }
  if (sub == "for-each-ref" && (cache || mvcc_repo)) return forEachRef(mvcc_dir);
  if (sub == "update-ref" && stdin_mode &&
      (cache || mvcc_repo || std::getenv("GIT_REFERENCE_BACKEND") != nullptr)) {
    return updateRefStdin(git_dir);
  }
  if (sub == "update-ref" && (cache || mvcc_repo)) return updateRefArgs(mvcc_dir, args);
  if (sub == "refs") return migrateRefs(git_dir, args);
  if (sub == "fsck" && mvcc_repo) return fsckMvcc(git_dir, globals, args);
  std::vector<std::string> master_args(argv.begin() + 1, argv.end());
  execMaster(master_args);
}

}  // namespace
}  // namespace ostrel::mvcc::mvcctest

int main(int argc, char** argv) {
  return ostrel::mvcc::mvcctest::run(std::vector<std::string>(argv, argv + argc));
}
