// ListCommits, ListAllCommits, ListCommitsByOid and ListCommitsByRefName.
#include <prometheus/histogram.h>

#include <chrono>

#include "internal/base/defer.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/git/gitpipe/revision.h"
#include "internal/git/trailerparser/trailerparser.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/service/commit/log_format.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::commit {

namespace {

// Checks what depends on the request alone; the repository is checked by the caller before.
// Returned errors are wrapped as InvalidArgument there.
Error verifyListCommitsRequest(const ListCommitsRequest& req) {
  if (req.revisions().empty()) return NewError("missing revisions");
  for (const std::string& revision : req.revisions()) {
    // Pseudo-revisions are allowed on top of ordinary ones. The offending revision is attached as
    // metadata, since a request can hold many.
    if (Error err = git::ValidateRevision(revision, {git::AllowPseudoRevision()})) {
      return structerr::NewInvalidArgument("invalid revision: %w", err).WithMetadata("revision", Value(revision));
    }
  }
  if (req.follow()) {
    // Git follows renames for a single path only, so none and two or more are both refused.
    if (req.paths_size() != 1) return structerr::NewInvalidArgument("follow requires exactly one path");
    if (req.reverse()) return structerr::NewInvalidArgument("follow is incompatible with reverse");
    if (req.skip() != 0) return structerr::NewInvalidArgument("follow is incompatible with skip");
  }
  return Error();
}

// Adds both parts, so 1 second and 500000000 nanoseconds become 1.5 seconds after the epoch.
gitpipe::Time toTime(const google::protobuf::Timestamp& ts) {
  return gitpipe::Time(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos()));
}

// Batches commits into responses of one kind.
template <typename Resp>
class listSender final : public chunk::Sender {
 public:
  // Keeps a reference to the stream, which must outlive the sender.
  explicit listSender(rpc::ServerWriter<Resp>& stream) : stream_(stream) {}
  template <typename Item>
  void appendItem(const google::protobuf::Message& item, google::protobuf::RepeatedPtrField<Item>* list) {
    // The chunker hands over items by their base type, so the concrete type is checked here. A
    // mismatch is a programming mistake rather than bad input, hence the exception instead of an
    // Error. The item is copied into the list.
    const auto* typed = dynamic_cast<const Item*>(&item);
    if (typed == nullptr) throw std::logic_error("listSender: unexpected " + item.GetTypeName());
    *list->Add() = *typed;
  }
  void Append(const google::protobuf::Message& item) override {
    // Has to be decided at compile time: the branch not taken is never instantiated, so each
    // response type needs only the one list it really has.
    if constexpr (std::is_same_v<Resp, ListCommitsByRefNameResponse>) {
      appendItem(item, response_.mutable_commit_refs());
    } else {
      appendItem(item, response_.mutable_commits());
    }
  }
  // The same response object is filled again for each batch, so it must be emptied between sends.
  void Reset() override { response_.Clear(); }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerWriter<Resp>& stream_;
  Resp response_;
};

}  // namespace

// Runs as a pipeline: rev-list yields IDs, the object reader loads each commit, and the loop
// parses them into batches. The request fields become rev-list options, while the page limit is
// enforced again in the loop, because rev-list is not told of it in every case.
Error server::ListCommits(const ListCommitsRequest& req, rpc::ServerWriter<ListCommitsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  if (Error err = verifyListCommitsRequest(req)) return structerr::NewInvalidArgument("%w", err);

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("creating object reader: %w", lent.error());
  DeferStack defers;
  // The reader stays borrowed until the call returns, since the object iterator reads through it.
  defers.Push(lent->second);

  std::vector<gitpipe::RevlistOption> opts;
  switch (req.order()) {
    case ListCommitsRequest::TOPO: opts.push_back(gitpipe::WithOrder(gitpipe::OrderTopo)); break;
    case ListCommitsRequest::DATE: opts.push_back(gitpipe::WithOrder(gitpipe::OrderDate)); break;
    // Any other order value adds no option and leaves rev-list to its default order.
    default: break;
  }
  if (req.reverse()) opts.push_back(gitpipe::WithReverse());
  // Zero is also the value of an unset field, so it means no limit on parents and cannot ask for
  // root commits only.
  if (req.max_parents() > 0) opts.push_back(gitpipe::WithMaxParents(req.max_parents()));
  if (req.disable_walk()) opts.push_back(gitpipe::WithDisabledWalk());
  if (req.first_parent()) opts.push_back(gitpipe::WithFirstParent());
  if (req.has_before()) opts.push_back(gitpipe::WithBefore(toTime(req.before())));
  if (req.has_after()) opts.push_back(gitpipe::WithAfter(toTime(req.after())));
  if (!req.author().empty()) opts.push_back(gitpipe::WithAuthor(req.author()));
  if (req.ignore_case()) opts.push_back(gitpipe::WithIgnoreCase(true));
  if (req.skip() > 0) opts.push_back(gitpipe::WithSkip(req.skip()));
  if (!req.paths().empty()) opts.push_back(gitpipe::WithPaths({req.paths().begin(), req.paths().end()}));
  if (req.follow()) opts.push_back(gitpipe::WithFollow());
  // The global options are passed on only when literal pathspecs are asked for; otherwise none of
  // them reach the command.
  if (req.has_global_options() && req.global_options().literal_pathspecs()) {
    opts.push_back(gitpipe::WithCmdOpts(gitcmd::ConvertGlobalOptions(&req.global_options())));
  }
  if (!req.commit_message_patterns().empty()) {
    opts.push_back(
        gitpipe::WithCommitMessagePatterns({req.commit_message_patterns().begin(), req.commit_message_patterns().end()}));
  }
  if (req.trailers()) opts.push_back(gitpipe::WithTrailers());

  // The context may carry no custom fields, in which case nothing is recorded.
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
    fields->RecordMetadata("list_commits.follow", Value(req.follow()));
  }

  const std::string& token = req.pagination_params().page_token();
  if (!token.empty()) {
    // Drops results up to and including the commit named by the token. With commits A, B, C and a
    // token for B, A and B are skipped and C opens the page. The flag lives behind a shared
    // pointer because the captures of the lambda are const and copies of it must share one state.
    // If the token's commit does not turn up, everything is skipped.
    auto seen = std::make_shared<bool>(false);
    opts.push_back(gitpipe::WithSkipRevlistResult(
        [seen, id = decodeListCommitsPageToken(token)](const gitpipe::RevisionResult& r) {
          if (*seen) return false;
          *seen = r.OID.String() == id;
          return true;
        }));
  }
  const int32_t limit = req.pagination_params().limit();
  // One more than the page size is enough to learn whether another page follows. It cannot be used
  // with a token, as the skipped commits would count towards it, nor with reverse, as Git limits
  // the count before it reverses. Widening before the addition keeps the largest int32 limit from
  // overflowing.
  if (limit > 0 && token.empty() && !req.reverse()) opts.push_back(gitpipe::WithMaxCount(uint64_t(limit) + 1));

  std::shared_ptr<gitpipe::ObjectIterator> revisions =
      gitpipe::Revlist(ctx, *repo, {req.revisions().begin(), req.revisions().end()}, std::move(opts));
  auto objects = gitpipe::CatfileObject(ctx, lent->first, revisions);
  if (!objects) return objects.error();

  commitBatcher<ListCommitsResponse> batcher(
      [&](ListCommitsResponse& resp) {
        // Looks up the cursor at the time of sending, so it has to be set before the response
        // meant to carry it goes out. The lambda refers to the batcher that is being constructed,
        // which is fine as long as it runs only later.
        if (const PaginationCursor* cursor = batcher.cursor()) *resp.mutable_pagination_cursor() = *cursor;
        return stream.Send(resp);
      },
      &ListCommitsResponse::mutable_commits);
  catfile::parser parser = catfile::NewParser();
  int32_t sent = 0;
  bool more = false;
  std::string last;
  while ((*objects)->Next()) {
    // Tested after Next has succeeded, so reaching it proves that another commit exists. With
    // limit 2 and three commits, the third Next sets the flag; with exactly two commits it stays
    // false and no cursor is sent.
    if (limit > 0 && sent >= limit) {
      more = true;
      break;
    }
    const gitpipe::CatfileObjectResult& result = (*objects)->Result();
    // The commit is parsed straight into the batch. The reference belongs to the batcher, so
    // everything has to be filled in before Push.
    GitCommit& commit = batcher.Next();
    if (Error err = parser.ParseCommitInto(*result.Object, commit)) {
      return structerr::NewInternal("parsing commit: %w", err);
    }
    if (req.trailers()) {
      for (CommitTrailer& t : trailerparser::Parse(result.Trailers)) *commit.add_trailers() = std::move(t);
    }
    // Copied out before Push, while the reference still stands for this commit.
    last = commit.id();
    if (Error err = batcher.Push()) return structerr::NewInternal("sending commit: %w", err);
    ++sent;
  }
  // Next returns false both at the end and on failure, and only Err tells the two apart.
  if (Error err = (*objects)->Err()) return structerr::NewInternal("iterating objects: %w", err);
  if (more && sent > 0) {
    PaginationCursor cursor;
    // The token names the last commit sent, and the next call skips up to and including it.
    cursor.set_next_cursor(encodeListCommitsPageToken(last));
    batcher.SetPaginationCursor(std::move(cursor));
  }
  // Must come after the cursor is set, or the last response would go out without it.
  if (Error err = batcher.Flush()) return structerr::NewInternal("flushing commits: %w", err);
  return Error();
}

// Walks all objects of the repository instead of following history, so neither revisions nor an
// order play a part. Here the page token is compared as a plain object ID, unlike in ListCommits
// where it is decoded first.
Error server::ListAllCommits(const ListAllCommitsRequest& req, rpc::ServerWriter<ListAllCommitsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("creating object reader: %w", lent.error());
  DeferStack defers;
  defers.Push(lent->second);

  // True while the object named by the token has still to be found. Without a token there is
  // nothing to wait for.
  auto pending = std::make_shared<bool>(!req.pagination_params().page_token().empty());
  // Returning true drops the object. The token's own object is dropped too, because it ended the
  // previous page. If it is not met, the result is empty rather than starting over.
  auto skip = [pending, token = req.pagination_params().page_token()](const catfile::ObjectInfo& info) {
    if (*pending) {
      if (info.Oid.String() == token) *pending = false;
      return true;
    }
    return info.Type != "commit";
  };
  // Only the type and ID are needed at this stage, so sizes are not asked for.
  std::shared_ptr<gitpipe::ObjectIterator> infos =
      gitpipe::CatfileInfoAllObjects(ctx, *repo,
                                     {gitpipe::WithCatfileObjectTypeFilter("commit"),
                                      gitpipe::WithoutCatfileObjectSizes(), gitpipe::WithSkipCatfileInfoResult(skip)});
  auto objects = gitpipe::CatfileObject(ctx, lent->first, infos);
  if (!objects) return objects.error();

  commitBatcher<ListAllCommitsResponse> batcher([&](ListAllCommitsResponse& resp) { return stream.Send(resp); },
                                                &ListAllCommitsResponse::mutable_commits);
  catfile::parser parser = catfile::NewParser();
  const int32_t limit = req.pagination_params().limit();
  int32_t sent = 0;
  // The limit is tested first, so no object is fetched beyond the page. A limit below 1 means no
  // limit.
  while ((limit < 1 || sent < limit) && (*objects)->Next()) {
    if (Error err = parser.ParseCommitInto(*(*objects)->Result().Object, batcher.Next())) {
      return structerr::NewInternal("parsing commit: %w", err);
    }
    if (Error err = batcher.Push()) return structerr::NewInternal("sending commit: %w", err);
    ++sent;
  }
  // Also checked after the limit ended the loop, so a failure met by then is still reported.
  if (Error err = (*objects)->Err()) return structerr::NewInternal("iterating objects: %w", err);
  if (Error err = batcher.Flush()) return structerr::NewInternal("flushing commits: %w", err);
  return Error();
}

// Looks the IDs up one by one in the order of the request. An ID that is not found is left out
// without an error, so the result can be shorter than the request, and an ID given twice is
// answered twice.
Error server::ListCommitsByOid(const ListCommitsByOidRequest& req, rpc::ServerWriter<ListCommitsByOidResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return lent.error();
  DeferStack defers;
  defers.Push(lent->second);
  // Counts the IDs asked for, including those that turn out not to exist.
  ListCommitsByOidHistogram().Observe(static_cast<double>(req.oid_size()));

  listSender<ListCommitsByOidResponse> sender(stream);
  chunk::Chunker chunker(sender);
  for (const std::string& oid : req.oid()) {
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, *lent->first, git::Revision(oid));
    if (!commit) {
      if (As<catfile::NotFoundError>(commit.error()) != nullptr) continue;
      return commit.error();
    }
    // The chunker collects commits through the sender and decides when a response goes out; the
    // Flush at the end sends what is left.
    if (Error err = chunker.Send(commit->GitCommit)) return err;
  }
  return chunker.Flush();
}

// Like ListCommitsByOid, but each commit travels with the name it was asked for under. Names that
// are not found are left out, so callers must match by name and not by position.
Error server::ListCommitsByRefName(const ListCommitsByRefNameRequest& req,
                                   rpc::ServerWriter<ListCommitsByRefNameResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("%w", lent.error());
  DeferStack defers;
  defers.Push(lent->second);

  listSender<ListCommitsByRefNameResponse> sender(stream);
  chunk::Chunker chunker(sender);
  for (const std::string& name : req.ref_names()) {
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, *lent->first, git::Revision(name));
    if (!commit) {
      if (As<catfile::NotFoundError>(commit.error()) != nullptr) continue;
      return structerr::NewInternal("%w", commit.error());
    }
    ListCommitsByRefNameResponse::CommitForRef ref;
    *ref.mutable_commit() = std::move(commit->GitCommit);
    // The name is returned exactly as given in the request, not as the full reference it may have
    // resolved to.
    ref.set_ref_name(name);
    if (Error err = chunker.Send(ref)) return structerr::NewInternal("%w", err);
  }
  return chunker.Flush();
}

}  // namespace ostrel::service::commit
