// The packed Git and shell scripts as tests run them: the test fails unless
// the command exits 0, and what it printed comes back less its trailing
// newlines (or split into lines).
#ifndef OSTREL_INTERNAL_TESTHELPER_GITRUN_H_
#define OSTREL_INTERNAL_TESTHELPER_GITRUN_H_

#include <string>
#include <vector>

namespace ostrel::testhelper {

// text less its trailing newlines.
std::string Chomp(std::string text);

// The lines of text without their newlines; the last line needs none, and
// an empty text has no lines.
std::vector<std::string> Lines(const std::string& text);

// Runs a shell script in dir with the packed Git first on PATH, a fixed
// identity (Jane Doe <jane@example.com>), dir as HOME and no system
// configuration; the test fails unless it exits 0. The output less its
// trailing newlines.
std::string Sh(const std::string& dir, const std::string& script);

// Runs the packed master build's Git with args; the test fails unless it
// exits 0. Its standard output less its trailing newlines.
std::string RunGit(std::vector<std::string> args);

// The same with the Git of the packed build "master", "prev" or "mvcc".
std::string RunGitOf(const std::string& build, std::vector<std::string> args);

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_GITRUN_H_
