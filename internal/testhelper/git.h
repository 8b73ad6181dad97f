// Git for tests: the packed master build (never the system's Git), running
// programs, and bare repositories.
#ifndef OSTREL_INTERNAL_TESTHELPER_GIT_H_
#define OSTREL_INTERNAL_TESTHELPER_GIT_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::testhelper {

// The Git program of the packed master build.
std::string GitPath();

// The installation directory of a packed Git build: "master", "prev" or
// "mvcc".
std::string GitBuildDir(const std::string& build);

// Places the programs of the three packed builds into runtime_dir as the
// server's start-up unpacks them ("ostrel-git-master",
// "ostrel-git-http-backend-prev", "ostrel-git-remote-http-mvcc", ...), as
// links to the builds.
Error UnpackGitBuilds(const std::string& runtime_dir);

// Runs argv[0] (a path) with the arguments and returns what it wrote to
// standard output; an error with its standard error when it does not exit 0.
Result<std::string> Run(const std::vector<std::string>& argv);

// What a command run by RunCommand did: its exit status (-1 when it could
// not start or was killed) and its standard output and error together.
struct CommandRun {
  int status = -1;
  std::string out;
};

// Runs argv (a program looked up on PATH, or a path) with env added to the
// test's environment, until it ends. A command that cannot start gives
// status -1 and the reason as its output.
CommandRun RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Runs the packed Git with args and env; the test fails unless it exits 0.
// Its output (standard output and error) less its trailing newlines.
std::string GitOutput(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Creates a bare repository at dir with the packed Git.
Error InitBareRepo(const std::string& dir);

// Feeds script (without its final "done") to `git fast-import` of the
// packed Git in the repository at dir.
Error FastImport(const std::string& dir, std::string_view script);

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_GIT_H_
