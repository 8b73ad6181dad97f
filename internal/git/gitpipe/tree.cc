/*
 * Turns the output of `git ls-tree -z` and `git diff-tree` into RevisionResults, one for each call
 * of produce(). The constructors start the process and park a failure in startErr_, which
 * produce() reports before it touches the parser or line reader, as neither is set up then.
 * produce() reads records until one passes the filters. At the end of the output it waits for the
 * command, so the exit status decides between a clean end and a failure. The option functions only
 * edit a config that LsTree and DiffTree complete before they build the iterator.
 */
#include "internal/git/gitpipe/tree.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitpipe/pull_iterator.h"
#include "internal/git/localrepo/parser.h"

namespace ostrel::gitpipe {
namespace {

class lsTreeIterator final : public revisionStage {
 public:
  lsTreeIterator(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::string revision, lsTreeConfig cfg)
      : revisionStage(ctx), typeFilter_(std::move(cfg.typeFilter)), skip_(std::move(cfg.skipResult)) {
    // The parser below needs the repository's hash, and looking it up first means a failure here
    // leaves no ls-tree process behind.
    ostrel::Result<git::ObjectHash> hash = repo.ObjectHash(ctx_);
    if (!hash) {
      startErr_ = Errorf("detecting object hash: %w", hash.error());
      return;
    }
    // With -z Git ends entries with NUL and prints paths unquoted, so a name may hold a newline or
    // a quote.
    std::vector<gitcmd::Option> flags = {gitcmd::Flag{"-z"}};
    if (cfg.recursive) flags.emplace_back(gitcmd::Flag{"-r"});
    ostrel::Result<std::shared_ptr<command::Command>> cmd =
        repo.Exec(ctx_, gitcmd::Command{.Name = "ls-tree", .Flags = std::move(flags), .Args = {std::move(revision)}},
                  {gitcmd::WithStderr(*stderr_), gitcmd::WithSetupStdout(), withKeepAlive(stderr_)});
    if (!cmd) {
      startErr_ = Errorf("spawning ls-tree: %w", cmd.error());
      return;
    }
    cmd_ = std::move(*cmd);
    parser_ = std::make_unique<localrepo::Parser>(*cmd_, *hash);
  }

 private:
  std::optional<RevisionResult> produce() override {
    if (startErr_) return failure(startErr_);
    for (;;) {
      ostrel::Result<localrepo::TreeEntry> entry = parser_->NextEntry();
      if (!entry) {
        if (!Is(entry.error(), ErrEOF)) return failure(Errorf("scanning ls-tree output: %w", entry.error()));
        // Output that ends proves nothing by itself: an unknown revision lists no entries and then
        // exits with 128. stderr_ is read after the wait, when Git has finished writing to it.
        if (Error err = cmd_->Wait()) {
          return failure(Errorf("ls-tree pipeline command: %w, stderr: %q", err, stderr_->str()));
        }
        return std::nullopt;
      }
      // The filter runs here because it needs the parsed entry, whose kind is not carried over
      // into the result. Entries it drops never reach skip_.
      if (typeFilter_ && !typeFilter_(*entry)) continue;
      RevisionResult result;
      result.OID = std::move(entry->OID);
      result.ObjectName = std::move(entry->Path);
      if (skip_) {
        ostrel::Result<bool> skip = skip_(result);
        if (!skip) return failure(Errorf("ls-tree skip: %w", skip.error()));
        if (*skip) {
          // A dropped result does not return to the caller, so without this check a skip function
          // that drops everything would keep the loop going after a cancellation.
          if (ctx_.Done()) return std::nullopt;
          continue;
        }
      }
      return result;
    }
  }

  std::function<bool(const localrepo::TreeEntry&)> typeFilter_;
  SkipFunc skip_;
  Error startErr_;
  // Created before the constructor body runs, which already hands it to Exec.
  std::shared_ptr<StringWriter> stderr_ = std::make_shared<StringWriter>();
  std::unique_ptr<localrepo::Parser> parser_;
};

// Reads diff-tree output line by line without -z. Git quotes paths that contain a newline or a
// tab, so a line is one record and its first tab ends the attributes.
class diffTreeIterator final : public revisionStage {
 public:
  diffTreeIterator(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::string left, std::string right,
                   diffTreeConfig cfg)
      : revisionStage(ctx), skip_(std::move(cfg.skipResult)) {
    std::vector<gitcmd::Option> flags;
    if (cfg.recursive) flags.emplace_back(gitcmd::Flag{"-r"});
    if (cfg.ignoreSubmodules) flags.emplace_back(gitcmd::Flag{"--ignore-submodules"});
    ostrel::Result<std::shared_ptr<command::Command>> cmd = repo.Exec(
        ctx_, gitcmd::Command{.Name = "diff-tree", .Flags = std::move(flags), .Args = {std::move(left), std::move(right)}},
        {gitcmd::WithStderr(*stderr_), gitcmd::WithSetupStdout(), withKeepAlive(stderr_)});
    if (!cmd) {
      startErr_ = Errorf("executing diff-tree: %w", cmd.error());
      return;
    }
    startReading(std::move(*cmd));
  }

 private:
  std::optional<RevisionResult> produce() override {
    if (startErr_) return failure(startErr_);
    while (lines_->Scan()) {
      // ":<old mode> <new mode> <old oid> <new oid> <status>\t<path>"
      const std::string_view line = lines_->Bytes();
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return failure(NewError("splitting diff-tree attributes and file"));
      const std::string_view attributes = line.substr(0, tab);
      std::string_view fields[5];
      size_t count = 0;
      // Cuts at the first four spaces and gives the fifth field the rest. ":100644 100755 aaa bbb
      // M" yields ":100644", "100755", "aaa", "bbb" and "M". With only three spaces the loop stops
      // at count 4, which is the error below.
      for (size_t pos = 0; count < 5;) {
        const size_t space = count < 4 ? attributes.find(' ', pos) : std::string_view::npos;
        fields[count++] = attributes.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
        if (space == std::string_view::npos) break;
        pos = space + 1;
      }
      if (count < 5) return failure(NewError("splitting diff-tree attributes"));

      RevisionResult result;
      // Fields 1 and 3 describe the new side. The fields are views into the scanned line, so the
      // result takes its own copies before the next Scan().
      result.OID = git::ObjectID(std::string(fields[3]));
      result.Mode = fields[1];
      result.ObjectName = line.substr(tab + 1);
      if (skip_) {
        ostrel::Result<bool> skip = skip_(result);
        if (!skip) return failure(Errorf("diff-tree skip: %w", skip.error()));
        if (*skip) {
          if (ctx_.Done()) return std::nullopt;
          continue;
        }
      }
      return result;
    }
    // Scan() returns false both at the end and on a read error, so the error is ruled out before
    // the exit status is asked for.
    if (Error err = lines_->Err()) return failure(Errorf("scanning diff-tree output: %w", err));
    if (Error err = cmd_->Wait()) return failure(Errorf("diff-tree pipeline command: %w, stderr: %q", err, stderr_->str()));
    return std::nullopt;
  }

  SkipFunc skip_;
  Error startErr_;
  std::shared_ptr<StringWriter> stderr_ = std::make_shared<StringWriter>();
};

}  // namespace

LsTreeOption LsTreeWithRecursive() {
  return [](lsTreeConfig& cfg) { cfg.recursive = true; };
}
LsTreeOption LsTreeWithBlobFilter() {
  return [](lsTreeConfig& cfg) { cfg.typeFilter = [](const localrepo::TreeEntry& e) { return e.IsBlob(); }; };
}
LsTreeOption LsTreeWithSkip(SkipFunc skip) {
  // Copies the function instead of moving it, so the same option can be applied to more than one
  // config.
  return [skip = std::move(skip)](lsTreeConfig& cfg) { cfg.skipResult = skip; };
}

std::unique_ptr<RevisionIterator> LsTree(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::string revision,
                                         std::vector<LsTreeOption> opts) {
  lsTreeConfig cfg;
  // Options run in the order given, so the last skip function wins.
  for (const LsTreeOption& opt : opts) opt(cfg);
  return std::make_unique<lsTreeIterator>(ctx, repo, std::move(revision), std::move(cfg));
}

DiffTreeOption DiffTreeWithRecursive() {
  return [](diffTreeConfig& cfg) { cfg.recursive = true; };
}
DiffTreeOption DiffTreeWithIgnoreSubmodules() {
  // Git itself leaves the submodules out, so neither produce() nor a skip function sees them.
  return [](diffTreeConfig& cfg) { cfg.ignoreSubmodules = true; };
}
DiffTreeOption DiffTreeWithSkip(SkipFunc skip) {
  return [skip = std::move(skip)](diffTreeConfig& cfg) { cfg.skipResult = skip; };
}

std::unique_ptr<RevisionIterator> DiffTree(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::string left,
                                           std::string right, std::vector<DiffTreeOption> opts) {
  diffTreeConfig cfg;
  for (const DiffTreeOption& opt : opts) opt(cfg);
  return std::make_unique<diffTreeIterator>(ctx, repo, std::move(left), std::move(right), std::move(cfg));
}

}  // namespace ostrel::gitpipe
