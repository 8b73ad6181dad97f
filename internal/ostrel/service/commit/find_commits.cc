// FindCommits and CommitsByMessage: history searches through `git log`.

#include "errors.pb.h"
#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/trailerparser/trailerparser.h"
#include "internal/ostrel/service/commit/log_format.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::commit {

namespace {

// The text form of a timestamp message that the date limits hand Git.
std::string timestampText(const google::protobuf::Timestamp& ts) {
  std::string text = Sprintf("seconds:%v", ts.seconds());
  if (ts.nanos() != 0) text += Sprintf(" nanos:%v", ts.nanos());
  return text;
}

gitcmd::Command getLogCommandSubCmd(const FindCommitsRequest& req) {
  std::string format = req.include_shortstat() ? "--format=%x01%H" : "--format=%H";
  if (req.trailers()) format += "%x00%(trailers:unfold,separator=%x00)";
  if (!req.include_referenced_by().empty()) format += "%x02%D";
  gitcmd::Command cmd{.Name = "log"};
  cmd.Flags.push_back(gitcmd::Flag{format});
  const bool followOffset = req.follow() && req.offset() > 0;
  if (req.offset() > 0 && !req.follow()) cmd.Flags.push_back(gitcmd::Flag{Sprintf("--skip=%v", req.offset())});
  const int32_t maxCount = followOffset ? static_cast<int32_t>(static_cast<uint32_t>(req.limit()) +
                                                               static_cast<uint32_t>(req.offset()))
                                        : req.limit();
  cmd.Flags.push_back(gitcmd::Flag{Sprintf("--max-count=%v", maxCount)});
  if (req.follow() && !req.paths().empty()) cmd.Flags.push_back(gitcmd::Flag{"--follow"});
  if (!req.author().empty()) cmd.Flags.push_back(gitcmd::Flag{"--author=" + req.author()});
  if (req.skip_merges()) cmd.Flags.push_back(gitcmd::Flag{"--no-merges"});
  if (req.has_before()) cmd.Flags.push_back(gitcmd::Flag{"--before=" + timestampText(req.before())});
  if (req.has_after()) cmd.Flags.push_back(gitcmd::Flag{"--after=" + timestampText(req.after())});
  if (req.all()) {
    cmd.Flags.push_back(gitcmd::Flag{"--all"});
    cmd.Flags.push_back(gitcmd::Flag{"--reverse"});
  }
  if (req.first_parent()) cmd.Flags.push_back(gitcmd::Flag{"--first-parent"});
  if (req.order() == FindCommitsRequest::TOPO) cmd.Flags.push_back(gitcmd::Flag{"--topo-order"});
  if (req.include_shortstat()) cmd.Flags.push_back(gitcmd::Flag{"--shortstat"});
  if (!req.include_referenced_by().empty()) {
    cmd.Flags.push_back(gitcmd::Flag{"--decorate=full"});
    for (const std::string& pattern : req.include_referenced_by()) {
      cmd.Flags.push_back(gitcmd::Flag{"--decorate-refs=" + pattern});
    }
  }
  if (!req.message_regex().empty()) {
    cmd.Flags.push_back(gitcmd::ValueFlag{"--grep", req.message_regex()});
    cmd.Flags.push_back(gitcmd::Flag{"--regexp-ignore-case"});
  }
  if (!req.revision().empty()) cmd.Args.push_back(req.revision());
  cmd.PostSepArgs.assign(req.paths().begin(), req.paths().end());
  return cmd;
}

// The commits of one FindCommits call, read from Git's output.
class getCommits {
 public:
  getCommits(Reader& src, bool withStats, catfile::ObjectContentReader& reader)
      : scanner_(src, withStats ? SplitFunc(splitStat) : SplitFunc(ScanLines), 4096, kMaxLogRecordSize),
        reader_(reader) {}

  // Skips n records: "skipping commit: %w" around ErrEOF when the output
  // ends first, or around the read error.
  Error Offset(int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      if (!scanner_.Scan()) {
        Error err = scanner_.Err();
        return Errorf("skipping commit: %w", err ? err : ErrEOF);
      }
    }
    return Error();
  }

  bool Scan() { return scanner_.Scan(); }
  Error Err() const { return scanner_.Err(); }

  Result<GitCommit> Commit(const Context& ctx, bool trailers, bool stats, bool refs) {
    const logRecord record = splitLogRecord(scanner_.Bytes(), stats, refs, trailers);
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, reader_, git::Revision(record.oid));
    if (!commit) return std::unexpected(Errorf("cat-file get commit %q: %w", record.oid, commit.error()));
    GitCommit out = std::move(commit->GitCommit);
    if (record.refs) {
      for (std::string& ref : parseRefs(*record.refs)) out.add_referenced_by(std::move(ref));
    }
    if (record.trailers) {
      for (CommitTrailer& trailer : trailerparser::Parse(*record.trailers)) *out.add_trailers() = std::move(trailer);
    }
    if (record.stats) {
      Result<CommitStatInfo> stat = parseStat(*record.stats);
      if (!stat) return std::unexpected(Errorf("get stats: %w", stat.error()));
      *out.mutable_short_stats() = std::move(*stat);
    }
    return out;
  }

 private:
  Scanner scanner_;
  catfile::ObjectContentReader& reader_;
};

Error streamCommits(const Context& ctx, getCommits& commits, rpc::ServerWriter<FindCommitsResponse>& stream,
                    bool trailers, bool stats, bool refs) {
  commitsSender sender([&](google::protobuf::RepeatedPtrField<GitCommit>& batch, const PaginationCursor*) {
    FindCommitsResponse resp;
    resp.mutable_commits()->Swap(&batch);
    return stream.Send(resp);
  });
  chunk::Chunker chunker(sender);
  while (commits.Scan()) {
    Result<GitCommit> commit = commits.Commit(ctx, trailers, stats, refs);
    if (!commit) return commit.error();
    if (Error err = chunker.Send(*commit)) return err;
  }
  if (Error err = commits.Err()) return Errorf("get commits: %w", err);
  return chunker.Flush();
}

Error wrapGitLogCmdError(const std::string& stderr_text) {
  if (IsUnknownRevisionError(stderr_text)) {
    return structerr::NewNotFound("commits not found").WithDetail(FindCommitsError());
  }
  return structerr::NewInternal("listing commits failed").WithMetadata("stderr", Value(stderr_text));
}

// Batches the answers of CommitsByMessage.
class commitsByMessageSender final : public chunk::Sender {
 public:
  explicit commitsByMessageSender(rpc::ServerWriter<CommitsByMessageResponse>& stream) : stream_(stream) {}
  void Append(const google::protobuf::Message& item) override {
    const auto* commit = dynamic_cast<const GitCommit*>(&item);
    if (commit == nullptr) throw std::logic_error("commitsByMessageSender: unexpected " + item.GetTypeName());
    *response_.add_commits() = *commit;
  }
  void Reset() override { response_.clear_commits(); }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerWriter<CommitsByMessageResponse>& stream_;
  CommitsByMessageResponse response_;
};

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
  FindCommitsRequest req = request;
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

  Error err = [&]() -> Error {
    auto lent = catfileCache_->ObjectReader(ctx, repo);
    if (!lent) return Errorf("creating catfile: %w", lent.error());
    DeferStack defers;
    defers.Push(lent->second);
    getCommits commits(**cmd, req.include_shortstat(), *lent->first);
    if (req.follow() && req.offset() > 0) {
      if (Error skipErr = commits.Offset(req.offset())) {
        if (Is(skipErr, ErrEOF)) return Error();
        return Errorf("skipping to offset %d: %w", req.offset(), skipErr);
      }
    }
    if (Error streamErr = streamCommits(ctx, commits, stream, req.trailers(), req.include_shortstat(),
                                        !req.include_referenced_by().empty())) {
      return Errorf("error streaming commits: %w", streamErr);
    }
    return Error();
  }();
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

  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--grep=" + req.query()}, gitcmd::Flag{"--regexp-ignore-case"}};
  if (req.offset() > 0) flags.push_back(gitcmd::Flag{Sprintf("--skip=%v", req.offset())});
  if (req.limit() > 0) flags.push_back(gitcmd::Flag{Sprintf("--max-count=%v", req.limit())});

  std::string revision = req.revision();
  if (revision.empty()) {
    Result<git::ReferenceName> branch = repo->GetDefaultBranch(ctx);
    if (!branch) return structerr::NewInternal("%w", branch.error());
    revision = branch->String();
  }
  std::vector<std::string> paths;
  if (!req.path().empty()) paths.push_back(req.path());

  commitsByMessageSender sender(stream);
  if (Error err = sendCommits(ctx, sender, *repo, {revision}, paths,
                              req.has_global_options() ? &req.global_options() : nullptr, std::move(flags))) {
    return structerr::NewInternal("%w", err);
  }
  return Error();
}

}  // namespace ostrel::service::commit
