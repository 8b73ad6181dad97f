// Histories for the merge and rebase tests: commits written straight into the
// test repository from a list of files, without a worktree.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_HISTORY_TEST_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_HISTORY_TEST_H_

#include <map>
#include <string>
#include <vector>

#include "internal/git/localrepo/testrepo_test.h"

namespace ostrel::localrepo::testrepo {

// Paths to contents, all regular files at the root of the tree.
using Files = std::map<std::string, std::string>;

class HistoryTest : public RepoTest {
 protected:
  // Git in the test repository with input on its standard input, as the
  // fixed author and committer, dated authorDate (Git's raw form); the
  // output less its trailing newlines.
  std::string gitIn(std::vector<std::string> args, const std::string& input = "",
                    const std::string& authorDate = "1700000000 +0200") {
    args.insert(args.begin(), {"-C", path_, "-c", "user.name=Jane Doe", "-c", "user.email=jane@example.com"});
    return gitWithInput(args, input, {"GIT_AUTHOR_DATE=" + authorDate, "GIT_COMMITTER_DATE=1700000000 +0200"});
  }

  std::string blob(const std::string& content) { return gitIn({"hash-object", "-w", "--stdin"}, content); }

  // The tree of files; any byte but NUL may appear in a path.
  std::string tree(const Files& files) {
    std::string records;
    for (const auto& [name, content] : files) records += "100644 blob " + blob(content) + "\t" + name + '\0';
    return gitIn({"mktree", "-z"}, records);
  }

  // A commit of files with the given parents, message and author date.
  std::string commit(const Files& files, const std::vector<std::string>& parents = {},
                     const std::string& message = "message\n", const std::string& authorDate = "1700000000 +0200") {
    std::vector<std::string> args = {"commit-tree"};
    for (const std::string& parent : parents) args.insert(args.end(), {"-p", parent});
    args.push_back(tree(files));
    return gitIn(args, message, authorDate);
  }
};

}  // namespace ostrel::localrepo::testrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_HISTORY_TEST_H_
