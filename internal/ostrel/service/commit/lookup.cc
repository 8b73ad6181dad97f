// FindCommit, GetCommitMessages, CheckObjectsExist and CommitIsAncestor.
#include "internal/git/catfile/parser.h"
#include "internal/base/defer.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::commit {

namespace {

// Batches the answers of CheckObjectsExist.
class checkObjectsExistSender final : public chunk::Sender {
 public:
  // Keeps a reference, so the stream must outlive the sender.
  explicit checkObjectsExistSender(rpc::ServerReaderWriter<CheckObjectsExistRequest, CheckObjectsExistResponse>& stream)
      : stream_(stream) {}
  void Append(const google::protobuf::Message& item) override {
    // The chunker's interface passes items as plain messages. Another type can only be a
    // programming error, so it throws and is not reported to the client as a failed call.
    const auto* existence = dynamic_cast<const CheckObjectsExistResponse::RevisionExistence*>(&item);
    if (existence == nullptr) throw std::logic_error("checkObjectsExistSender: unexpected " + item.GetTypeName());
    *response_.add_revisions() = *existence;
  }
  // Without this, each batch would repeat the answers of the ones before it. The message itself is
  // kept and reused.
  void Reset() override { response_.clear_revisions(); }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerReaderWriter<CheckObjectsExistRequest, CheckObjectsExistResponse>& stream_;
  CheckObjectsExistResponse response_;
};

}  // namespace

// A commit that doesn't exist is an answer, not an error: the response then comes back with its
// commit field unset, and callers have to check for that.
Result<FindCommitResponse> server::FindCommit(const Context& ctx, const FindCommitRequest& req) {
  // The null pointer tells the validator that the field was not set at all, which a reference to
  // the default message could not show.
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  // Separates two outcomes: a malformed revision is InvalidArgument, while a well-formed one that
  // names nothing leads to the empty response below.
  if (Error err = git::ValidateRevision(req.revision())) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  std::vector<localrepo::ReadCommitOpt> opts;
  if (req.trailers()) opts.push_back(localrepo::WithTrailers());
  Result<GitCommit> commit = repo->ReadCommit(ctx, git::Revision(req.revision()), opts);
  FindCommitResponse resp;
  if (!commit) {
    // Other read errors are passed on as they are, without a new code or prefix.
    if (Is(commit.error(), localrepo::ErrObjectNotFound)) return resp;
    return std::unexpected(commit.error());
  }
  *resp.mutable_commit() = std::move(*commit);
  return resp;
}

// For each commit the stream carries one response with the ID and then responses with pieces of
// the message and no ID. A client has to add each piece to the last ID it saw, so the order of
// sending is part of the contract.
Error server::GetCommitMessages(const GetCommitMessagesRequest& req,
                                rpc::ServerWriter<GetCommitMessagesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("%w", lent.error());
  DeferStack defers;
  // Hands the reader back on every way out, early returns included. The stack is declared after
  // the reader, so it is destroyed first and the release runs while the reader still exists.
  defers.Push(lent->second);
  catfile::ObjectContentReader& reader = *lent->first;

  for (const std::string& id : req.commit_ids()) {
    Result<std::string> message = catfile::GetCommitMessage(ctx, reader, git::Revision(id));
    // One ID that can't be read ends the whole call, though the messages of earlier IDs have
    // already been sent.
    if (!message) return structerr::NewInternal("failed to get commit message: %w", message.error());
    GetCommitMessagesResponse head;
    head.set_commit_id(id);
    // Sent apart from the text, so a commit with an empty message still shows up by its ID.
    if (Error err = stream.Send(head)) return structerr::NewInternal("%w", err);
    // The writer may call this several times for a long message. A failed send comes back through
    // Write, which is where it is handled.
    streamio::Writer writer = streamio::NewWriter([&](std::string_view piece) {
      GetCommitMessagesResponse resp;
      resp.set_message(std::string(piece));
      return stream.Send(resp);
    });
    if (Error err = writer.Write(*message)) return structerr::NewInternal("failed to send response: %w", err);
  }
  return Error();
}

// The first request chooses the repository for the whole stream, and only the revisions are read
// from later ones. Answers are batched across requests, so responses don't pair up with requests
// and a client should match them by name.
Error server::CheckObjectsExist(
    rpc::ServerReaderWriter<CheckObjectsExistRequest, CheckObjectsExistResponse>& stream) {
  const Context& ctx = stream.context();
  Result<CheckObjectsExistRequest> req = stream.Recv();
  if (!req) {
    // A client that closes before sending anything gets the end-of-stream error unchanged, not
    // wrapped as an internal failure.
    if (Is(req.error(), ErrEOF)) return req.error();
    return structerr::NewInternal("receiving initial request: %w", req.error());
  }
  if (Error err = validateRepository(ctx, req->has_repository() ? &req->repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req->repository());
  // One reader serves all requests of the stream. It looks up object information only, since
  // existence needs no content.
  auto lent = catfileCache_->ObjectInfoReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("creating object info reader: %w", lent.error());
  DeferStack defers;
  defers.Push(lent->second);
  catfile::ObjectInfoReader& reader = *lent->first;

  checkObjectsExistSender sender(stream);
  chunk::Chunker chunker(sender);
  while (true) {
    // Checks the whole request before looking up any of it, so a bad revision stops the call
    // before this request adds answers. Answers to earlier requests may already be on their way.
    // Paths as in "main:a.txt" are allowed here, while ListCommits refuses the colon.
    for (const std::string& revision : req->revisions()) {
      if (Error err = git::ValidateRevision(revision, {git::AllowPathScopedRevision()})) {
        return structerr::NewInvalidArgument("invalid revision: %w", err).WithMetadata("revision", Value(revision));
      }
    }
    for (const std::string& revision : req->revisions()) {
      CheckObjectsExistResponse::RevisionExistence existence;
      existence.set_name(revision);
      // Assumes that the object exists, and only a not-found error below turns this to false.
      existence.set_exists(true);
      if (Result<catfile::ObjectInfo> info = reader.Info(ctx, git::Revision(revision)); !info) {
        // A refused revision (a newline in its path, say) is an error of
        // its own, never a missing object.
        if (As<catfile::NotFoundError>(info.error()) == nullptr) {
          return structerr::NewInternal("checking object existence: %w",
                                        structerr::NewInternal("reading object info: %w", info.error()));
        }
        existence.set_exists(false);
      }
      if (Error err = chunker.Send(existence)) {
        return structerr::NewInternal("checking object existence: %w",
                                      structerr::NewInternal("adding to chunker: %w", err));
      }
    }
    // Reuses the variable of the first request, so the loop handles first and later requests
    // alike. The client closing its side is the normal end.
    req = stream.Recv();
    if (!req) {
      if (Is(req.error(), ErrEOF)) break;
      return structerr::NewInternal("receiving request: %w", req.error());
    }
  }
  // Sends the last, partly filled batch, which would otherwise be lost. The error returns above
  // skip it, so answers still waiting in the batch are dropped when the call fails.
  if (Error err = chunker.Flush()) return structerr::NewInternal("flushing results: %w", err);
  return Error();
}

Result<CommitIsAncestorResponse> server::CommitIsAncestor(const Context& ctx, const CommitIsAncestorRequest& req) {
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  if (req.ancestor_id().empty()) return std::unexpected(structerr::NewInvalidArgument("empty ancestor sha"));
  if (req.child_id().empty()) return std::unexpected(structerr::NewInvalidArgument("empty child sha"));
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  logger_.WithField("ancestorSha", Value(req.ancestor_id()))
      .WithField("childSha", Value(req.child_id()))
      .DebugContext(ctx, "commitIsAncestor");
  // The order of the arguments matters: Git asks whether the first commit is an ancestor of the
  // second.
  auto cmd = repo->Exec(ctx, gitcmd::Command{.Name = "merge-base",
                                             .Flags = {gitcmd::Flag{"--is-ancestor"}},
                                             .Args = {req.ancestor_id(), req.child_id()}});
  if (!cmd) return std::unexpected(structerr::NewInternal("%w", cmd.error()));
  CommitIsAncestorResponse resp;
  // Git answers through its exit status. Status 0 means yes and gives an empty error, which the
  // negation turns into true; status 1 means no and becomes false.
  resp.set_value(!(*cmd)->Wait());
  return resp;
}

}  // namespace ostrel::service::commit
