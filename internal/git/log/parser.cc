/*
 * Turns a list of commit IDs into loaded commits, one per call. GitLogCommand starts the Git
 * process that prints the IDs; a line iterator scans them from a Reader and feeds them to the
 * gitpipe object stage, which fetches the objects through a reader borrowed from the cache. Parse
 * pulls one object at a time from that stage and decodes it into a message. The first error is
 * kept and ends later calls.
 */
#include "internal/git/log/parser.h"

#include "internal/git/catfile/parser.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/git/gitcmd/options.h"

namespace ostrel::gitlog {

Result<std::shared_ptr<command::Command>> GitLogCommand(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                        const std::vector<git::Revision>& revisions,
                                                        const std::vector<std::string>& paths,
                                                        const ::ostrel::GlobalOptions* options,
                                                        std::vector<gitcmd::Option> extraArgs) {
  std::vector<std::string> args;
  args.reserve(revisions.size());
  for (const git::Revision& revision : revisions) args.push_back(revision.String());

  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--pretty=%H"}};
  // Extra flags follow the format flag, as in log --pretty=%H --first-parent. Git lets the last
  // format win, so another format in extraArgs would break the one-ID-per-line output the parser
  // reads.
  flags.insert(flags.end(), std::make_move_iterator(extraArgs.begin()), std::make_move_iterator(extraArgs.end()));

  std::vector<gitcmd::CmdOpt> opts = gitcmd::ConvertGlobalOptions(options);
  opts.push_back(gitcmd::WithSetupStdout());
  return repo.Exec(ctx,
                   gitcmd::Command{.Name = "log", .Flags = std::move(flags), .Args = std::move(args), .PostSepArgs = paths},
                   std::move(opts));
}

// The commit IDs of the lines of src, as the object stage's input.
class Parser::lineIterator final : public gitpipe::ObjectIterator {
 public:
  explicit lineIterator(Reader& src) : scanner_(src, ScanLines, 4096, 64 * 1024) {}

  Error Err() const override { return scanner_.Err(); }
  bool Next() override {
    if (!scanner_.Scan()) return false;
    // The text is not checked here: a line such as "nope" is passed on and fails only when the
    // object is looked up.
    oid_ = git::ObjectID(std::string(scanner_.Bytes()));
    return true;
  }
  git::ObjectID ObjectID() const override { return oid_; }
  const std::string& ObjectName() const override { return name_; }

 private:
  Scanner scanner_;
  git::ObjectID oid_;
  const std::string name_;
};

// Lines are read from src as parsing goes on, so src must outlive the parser.
Parser::Parser(Reader& src, std::shared_ptr<catfile::ObjectContentReader> objectReader)
    : lines_(std::make_shared<lineIterator>(src)), objectReader_(std::move(objectReader)) {}

Parser::~Parser() = default;

Result<std::pair<std::unique_ptr<Parser>, catfile::ReleaseFunc>> NewParser(const Context& ctx, catfile::Cache& cache,
                                                                           gitcmd::RepositoryExecutor& repo,
                                                                           Reader& src) {
  auto lent = cache.ObjectReader(ctx, repo);
  if (!lent) return std::unexpected(lent.error());
  auto& [reader, release] = *lent;
  return std::make_pair(std::unique_ptr<Parser>(new Parser(src, std::move(reader))), std::move(release));
}

bool Parser::Parse(const Context& ctx) {
  // loaded_ follows each result, so Commit() goes back to nullptr once this Parse returns false.
  loaded_ = Parse(ctx, commit_);
  return loaded_;
}

bool Parser::Parse(const Context& ctx, ::ostrel::GitCommit& commit) {
  if (err_) return false;
  if (!objects_) {
    Result<std::unique_ptr<gitpipe::CatfileObjectIterator>> objects = gitpipe::CatfileObject(ctx, objectReader_, lines_);
    if (!objects) {
      err_ = objects.error();
      return false;
    }
    objects_ = std::move(*objects);
  }
  if (!objects_->Next()) {
    if (Error err = objects_->Err()) {
      // A line that names no commit fails as the reader reported it.
      const catfile::NotFoundError* missing = As<catfile::NotFoundError>(err);
      // Rebuilt from its Revision to shed the wrapping added on the way, so the message is the
      // plain "object not found".
      err_ = missing != nullptr ? Error(catfile::NotFoundError(missing->Revision)) : err;
    }
    return false;
  }
  if (Error err = parser_.ParseCommitInto(*objects_->Result().Object, commit)) {
    err_ = err;
    return false;
  }
  return true;
}

Error Parser::Err() { return err_; }

}  // namespace ostrel::gitlog
