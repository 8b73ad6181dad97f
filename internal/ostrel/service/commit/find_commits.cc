// FindCommits and CommitsByMessage: history searches through `git log`.

#include <deque>

#include "errors.pb.h"
#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/git/trailerparser/trailerparser.h"
#include "internal/ostrel/service/commit/log_format.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::commit {

namespace {

// The text form of a timestamp message that the date limits hand Git.
std::string timestampText(const google::protobuf::Timestamp& ts) {
  std::string text = Sprintf("seconds:%v", ts.seconds());
  // Zero nanoseconds are left out: 5 s and 0 ns give "seconds:5", 5 s and 7 ns give "seconds:5
  // nanos:7".
  if (ts.nanos() != 0) text += Sprintf(" nanos:%v", ts.nanos());
  return text;
}

// The format built here and the flags findCommits hands to recordIterator must come from the same
// request fields, or the records are taken apart wrongly. With stats, trailers and refs all asked
// for, a record opens with \x01, the hash, \x00, the trailers, \x02 and the ref names.
gitcmd::Command getLogCommandSubCmd(const FindCommitsRequest& req) {
  // Git prints the short stat on lines of its own below the formatted one, so a newline no longer
  // ends a record; the \x01 byte marks where one begins.
  std::string format = req.include_shortstat() ? "--format=%x01%H" : "--format=%H";
  // Unfolding joins a trailer's continuation lines, and the NUL separator replaces the newline
  // between trailers, so they all stay on the record's one line.
  if (req.trailers()) format += "%x00%(trailers:unfold,separator=%x00)";
  if (!req.include_referenced_by().empty()) format += "%x02%D";
  gitcmd::Command cmd{.Name = "log"};
  cmd.Flags.push_back(gitcmd::Flag{format});
  // Under follow the offset is not given to Git: findCommits drops the first records itself, so
  // Git has to print those too. Limit 10 and offset 5 become --max-count=15, and Offset(5) leaves
  // 10. This holds even when no path is given and --follow itself is left out; findCommits tests
  // the same two fields and must keep doing so.
  const bool followOffset = req.follow() && req.offset() > 0;
  if (req.offset() > 0 && !req.follow()) cmd.Flags.push_back(gitcmd::Flag{Sprintf("--skip=%v", req.offset())});
  // The sum is taken unsigned, where overflow wraps instead of being undefined.
  const int32_t maxCount = followOffset ? static_cast<int32_t>(static_cast<uint32_t>(req.limit()) +
                                                               static_cast<uint32_t>(req.offset()))
                                        : req.limit();
  // A limit of 0 is passed on too, and Git then prints no commit.
  cmd.Flags.push_back(gitcmd::Flag{Sprintf("--max-count=%v", maxCount)});
  // Git refuses --follow without a path, so the flag is held back when there is none.
  if (req.follow() && !req.paths().empty()) cmd.Flags.push_back(gitcmd::Flag{"--follow"});
  if (!req.author().empty()) cmd.Flags.push_back(gitcmd::Flag{"--author=" + req.author()});
  if (req.skip_merges()) cmd.Flags.push_back(gitcmd::Flag{"--no-merges"});
  if (req.has_before()) cmd.Flags.push_back(gitcmd::Flag{"--before=" + timestampText(req.before())});
  if (req.has_after()) cmd.Flags.push_back(gitcmd::Flag{"--after=" + timestampText(req.after())});
  if (req.all()) {
    cmd.Flags.push_back(gitcmd::Flag{"--all"});
    // Git picks the commits before it reverses them: of ten commits in a line and limit 3, the
    // newest three come out, the oldest of them first.
    cmd.Flags.push_back(gitcmd::Flag{"--reverse"});
  }
  if (req.first_parent()) cmd.Flags.push_back(gitcmd::Flag{"--first-parent"});
  if (req.order() == FindCommitsRequest::TOPO) cmd.Flags.push_back(gitcmd::Flag{"--topo-order"});
  if (req.include_shortstat()) cmd.Flags.push_back(gitcmd::Flag{"--shortstat"});
  if (!req.include_referenced_by().empty()) {
    // Full decoration makes %D print names such as refs/heads/main. A ref needs to match just one
    // of the patterns below to be printed.
    cmd.Flags.push_back(gitcmd::Flag{"--decorate=full"});
    for (const std::string& pattern : req.include_referenced_by()) {
      cmd.Flags.push_back(gitcmd::Flag{"--decorate-refs=" + pattern});
    }
  }
  if (!req.message_regex().empty()) {
    cmd.Flags.push_back(gitcmd::ValueFlag{"--grep", req.message_regex()});
    // Git applies this to the --author pattern as well, so a message regex makes the author match
    // ignore case too.
    cmd.Flags.push_back(gitcmd::Flag{"--regexp-ignore-case"});
  }
  // The revision is empty only along with all(), where --all supplies the starting points;
  // FindCommits has filled in the default branch otherwise.
  if (!req.revision().empty()) cmd.Args.push_back(req.revision());
  cmd.PostSepArgs.assign(req.paths().begin(), req.paths().end());
  return cmd;
}

// The records of Git's output, as the input of the object stage: each
// record handed to the stage waits in a queue until its commit comes back,
// in the same order.
class recordIterator final : public gitpipe::ObjectIterator {
 public:
  // The three flags repeat what the log format was built from. A record with stats spans several
  // lines and needs splitStat; without them one line is one record.
  recordIterator(Reader& src, bool trailers, bool stats, bool refs)
      : scanner_(src, stats ? SplitFunc(splitStat) : SplitFunc(ScanLines), 4096, kMaxLogRecordSize),
        trailers_(trailers),
        stats_(stats),
        refs_(refs) {}

  // Skips n records: "skipping commit: %w" around ErrEOF when the output
  // ends first, or around the read error.
  Error Offset(int32_t n) {
    // Skipped records go past the scanner alone: they never enter records_, so no object is read
    // for them. Call this before the iterator is handed to the object stage.
    for (int32_t i = 0; i < n; ++i) {
      if (!scanner_.Scan()) {
        // Scan returns false both at the end and on a failure; an empty Err means the end, which
        // becomes ErrEOF so that the caller can tell the two apart.
        Error err = scanner_.Err();
        return Errorf("skipping commit: %w", err ? err : ErrEOF);
      }
    }
    return Error();
  }

  Error Err() const override { return scanner_.Err(); }
  // The object stage pulls from here and may be ahead of streamCommits, so the parsed record is
  // queued rather than kept in a single field. Each successful call adds one record, to be matched
  // by one Pop.
  bool Next() override {
    if (!scanner_.Scan()) return false;
    records_.push_back(splitLogRecord(scanner_.Bytes(), stats_, refs_, trailers_));
    oid_ = git::ObjectID(records_.back().oid);
    return true;
  }
  git::ObjectID ObjectID() const override { return oid_; }
  const std::string& ObjectName() const override { return name_; }

  // The record whose commit comes next.
  logRecord& Front() { return records_.front(); }
  // Ends the life of the reference Front gave out, so it comes after the last use of that record.
  void Pop() { records_.pop_front(); }

 private:
  Scanner scanner_;
  const bool trailers_, stats_, refs_;
  // Adding at the back of a deque leaves references to its elements valid, so a record got from
  // Front survives further calls of Next.
  std::deque<logRecord> records_;
  git::ObjectID oid_;
  const std::string name_;
};

// Pairs each object that comes back with the record at the front of the queue; this works because
// objects arrive in the order of the records. An error return skips the final Flush, though
// batches sent before it stay sent.
Error streamCommits(const Context& ctx, std::shared_ptr<recordIterator> records,
                    std::shared_ptr<catfile::ObjectContentReader> reader, rpc::ServerWriter<FindCommitsResponse>& stream) {
  // The iterator is shared, not moved: the stage draws object IDs from it while this function
  // takes the matching records off its front.
  auto objects = gitpipe::CatfileObject(ctx, std::move(reader), records);
  if (!objects) return objects.error();

  commitBatcher<FindCommitsResponse> batcher([&](FindCommitsResponse& resp) { return stream.Send(resp); },
                                             &FindCommitsResponse::mutable_commits);
  catfile::parser parser = catfile::NewParser();
  while ((*objects)->Next()) {
    logRecord& record = records->Front();
    GitCommit& out = batcher.Next();
    if (Error err = parser.ParseCommitInto(*(*objects)->Result().Object, out)) {
      return Errorf("cat-file get commit %q: %w", record.oid, err);
    }
    if (record.refs) {
      for (std::string& ref : parseRefs(*record.refs)) out.add_referenced_by(std::move(ref));
    }
    if (record.trailers) {
      for (CommitTrailer& trailer : trailerparser::Parse(*record.trailers)) *out.add_trailers() = std::move(trailer);
    }
    if (record.stats) {
      Result<CommitStatInfo> stat = parseStat(*record.stats);
      if (!stat) return Errorf("get stats: %w", stat.error());
      *out.mutable_short_stats() = std::move(*stat);
    }
    // One Pop per object keeps queue and results in step; without it the next commit would get
    // this one's refs, trailers and stats.
    records->Pop();
    if (Error err = batcher.Push()) return err;
  }
  if (Error err = (*objects)->Err()) {
    // The loop also ends when reading Git's output fails. That error is recognized by comparing it
    // with the iterator's own, and no commit is named, since the queue may then be empty.
    if (Error scanErr = records->Err(); scanErr == err) return Errorf("get commits: %w", err);
    // The object of the record at the front could not be read; a missing
    // one fails as the reader reported it.
    const catfile::NotFoundError* missing = As<catfile::NotFoundError>(err);
    return Errorf("cat-file get commit %q: %w", records->Front().oid,
                  missing != nullptr ? Error(catfile::NotFoundError(missing->Revision)) : err);
  }
  return batcher.Flush();
}

Error wrapGitLogCmdError(const std::string& stderr_text) {
  if (IsUnknownRevisionError(stderr_text)) {
    return structerr::NewNotFound("commits not found").WithDetail(FindCommitsError());
  }
  return structerr::NewInternal("listing commits failed").WithMetadata("stderr", Value(stderr_text));
}

}  // namespace

Error server::FindCommits(const FindCommitsRequest& request, rpc::ServerWriter<FindCommitsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request.has_repository() ? &request.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  if (Error err = git::ValidateRevision(request.revision(), {git::AllowEmptyRevision()})) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  // A copy, because the default branch may have to be written into it.
  FindCommitsRequest req = request;
  // With all() an empty revision stays empty: every ref is a starting point, not just the default
  // branch.
  if (req.revision().empty() && !req.all()) {
    Result<git::ReferenceName> branch = repo->GetDefaultBranch(ctx);
    if (!branch) return structerr::NewInternal("defaultBranchName: %w", branch.error());
    req.set_revision(branch->String());
  }
  for (const std::string& path : req.paths()) {
    if (path.empty()) return structerr::NewInvalidArgument("path is empty string");
  }
  if (Error err = findCommits(ctx, req, *repo, stream)) return structerr::NewInternal("%w", err);
  return Error();
}

Error server::findCommits(const Context& ctx, const FindCommitsRequest& req, localrepo::Repo& repo,
                          rpc::ServerWriter<FindCommitsResponse>& stream) const {
  std::vector<gitcmd::CmdOpt> opts = gitcmd::ConvertGlobalOptions(req.has_global_options() ? &req.global_options() : nullptr);
  opts.push_back(gitcmd::WithSetupStdout());
  auto cmd = repo.Exec(ctx, getLogCommandSubCmd(req), std::move(opts));
  if (!cmd) return Errorf("error when creating git log command: %w", cmd.error());

  // The lambda lets each early return still reach the Wait below, and its end runs the deferred
  // release of the object reader before that.
  Error err = [&]() -> Error {
    auto lent = catfileCache_->ObjectReader(ctx, repo);
    if (!lent) return Errorf("creating catfile: %w", lent.error());
    DeferStack defers;
    defers.Push(lent->second);
    auto records = std::make_shared<recordIterator>(**cmd, req.trailers(), req.include_shortstat(),
                                                    !req.include_referenced_by().empty());
    if (req.follow() && req.offset() > 0) {
      if (Error skipErr = records->Offset(req.offset())) {
        // An offset past the end of history is an empty answer, not a failure: with 3 commits and
        // offset 5, the fourth Scan finds no more output.
        if (Is(skipErr, ErrEOF)) return Error();
        return Errorf("skipping to offset %d: %w", req.offset(), skipErr);
      }
    }
    if (Error streamErr = streamCommits(ctx, records, lent->first, stream)) {
      return Errorf("error streaming commits: %w", streamErr);
    }
    return Error();
  }();
  // Git's exit status outranks the streaming error. For an unknown revision the output is merely
  // empty and streaming succeeds, so only Wait and stderr reveal it.
  if (Error waitErr = (*cmd)->Wait()) return wrapGitLogCmdError((*cmd)->Stderr());
  return err;
}

Error server::CommitsByMessage(const CommitsByMessageRequest& req,
                               rpc::ServerWriter<CommitsByMessageResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  if (Error err = git::ValidateRevision(req.revision(), {git::AllowEmptyRevision()})) {
    return structerr::NewInvalidArgument("%w", err);
  }
  if (req.query().empty()) return structerr::NewInvalidArgument("empty Query");
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());

  // The query is joined to the flag in one argument, so a query that begins with a dash is still a
  // pattern and not an option.
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--grep=" + req.query()}, gitcmd::Flag{"--regexp-ignore-case"}};
  if (req.offset() > 0) flags.push_back(gitcmd::Flag{Sprintf("--skip=%v", req.offset())});
  // Unlike in FindCommits, a limit of 0 means no bound here, since the flag is left out.
  if (req.limit() > 0) flags.push_back(gitcmd::Flag{Sprintf("--max-count=%v", req.limit())});

  std::string revision = req.revision();
  if (revision.empty()) {
    Result<git::ReferenceName> branch = repo->GetDefaultBranch(ctx);
    if (!branch) return structerr::NewInternal("%w", branch.error());
    revision = branch->String();
  }
  std::vector<std::string> paths;
  if (!req.path().empty()) paths.push_back(req.path());

  commitBatcher<CommitsByMessageResponse> batcher([&](CommitsByMessageResponse& resp) { return stream.Send(resp); },
                                                  &CommitsByMessageResponse::mutable_commits);
  if (Error err = sendCommits(ctx, batcher, *repo, {revision}, paths,
                              req.has_global_options() ? &req.global_options() : nullptr, std::move(flags))) {
    return structerr::NewInternal("%w", err);
  }
  return Error();
}

}  // namespace ostrel::service::commit
