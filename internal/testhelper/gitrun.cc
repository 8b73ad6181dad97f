/*
 * Wraps Run for tests that want plain text back: a failure is recorded as a test failure and
 * yields an empty string, while success yields the chomped output. RunGit and RunGitOf call a
 * build's Git directly, whereas Sh runs a script that finds it through PATH.
 */
#include "internal/testhelper/gitrun.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/filepath.h"
#include "internal/testhelper/git.h"

namespace ostrel::testhelper {

std::string Chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Sh(const std::string& dir, const std::string& script) {
  const std::string gitDir = filepath::Dir(GitPath());
  // dir travels as $1 rather than as script text, so it needs no quoting, and shift drops it
  // before the script starts. The "sh" before it fills $0, and -e stops at the first failing
  // command.
  Result<std::string> out = Run(
      {"/usr/bin/env", "PATH=" + gitDir + ":/usr/bin:/bin", "GIT_AUTHOR_NAME=Jane Doe",
       "GIT_AUTHOR_EMAIL=jane@example.com", "GIT_COMMITTER_NAME=Jane Doe", "GIT_COMMITTER_EMAIL=jane@example.com",
       "GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir, "/bin/sh", "-ec", "cd \"$1\"; shift; " + script, "sh", dir});
  EXPECT_TRUE(out.has_value()) << out.error().Message() << "\nscript: " << script;
  return Chomp(out.value_or(""));
}

std::string RunGitOf(const std::string& build, std::vector<std::string> args) {
  args.insert(args.begin(), GitBuildDir(build) + "/bin/git");
  Result<std::string> out = Run(args);
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  EXPECT_TRUE(out.has_value()) << joined << ": " << (out ? "" : out.error().Message());
  return Chomp(out.value_or(""));
}

std::string RunGit(std::vector<std::string> args) { return RunGitOf("master", std::move(args)); }

}  // namespace ostrel::testhelper
