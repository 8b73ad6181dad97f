// The tag lookups (FindAllTags, FindTag), the containment queries
// (ListBranchNamesContainingCommit, ListTagNamesContainingCommit) and the tag
// contents (GetTagMessages, GetTagSignatures).
#include <google/protobuf/wrappers.pb.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/command/exit_error.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/grpc/status/status.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/git/gitpipe/revision.h"
#include "internal/git/reference.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/ostrel/service/ref/refs.h"
#include "internal/ostrel/service/ref/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::ref {
namespace {

// One response per chunker batch of tags.
class tagSender final : public chunk::Sender {
 public:
  // The sender keeps just a reference to the stream, so the stream has to outlive it; FindAllTags
  // builds the sender inside the call that owns the stream.
  explicit tagSender(rpc::ServerWriter<FindAllTagsResponse>& stream) : stream_(stream) {}
  void Reset() override { response_.clear_tags(); }
  // The cast is unchecked: a chunker built on this sender must be given Tag messages and nothing
  // else, as sendTags does.
  void Append(const google::protobuf::Message& item) override { *response_.add_tags() = static_cast<const Tag&>(item); }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerWriter<FindAllTagsResponse>& stream_;
  FindAllTagsResponse response_;
};

// One response per chunker batch of reference names, each without prefix.
template <typename Resp, auto Add>
class namesSender final : public chunk::Sender {
 public:
  // prefix is kept as a view, so its text must outlive the sender. Both callers pass string
  // literals, which live for the whole program.
  namesSender(rpc::ServerWriter<Resp>& stream, std::string_view prefix) : stream_(stream), prefix_(prefix) {}
  void Reset() override { response_.Clear(); }
  void Append(const google::protobuf::Message& item) override {
    // Names travel wrapped in a StringValue because the chunker interface takes protobuf messages.
    // The cast is unchecked, so listRefNames has to send exactly that type.
    std::string_view name = static_cast<const google::protobuf::StringValue&>(item).value();
    // With the prefix "refs/heads/", "refs/heads/feature/x" becomes "feature/x". A name that does
    // not start with the prefix is passed on whole.
    if (name.starts_with(prefix_)) name.remove_prefix(prefix_.size());
    (response_.*Add)(std::string(name));
  }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerWriter<Resp>& stream_;
  std::string_view prefix_;
  Resp response_;
};

using branchNamesSender = namesSender<ListBranchNamesContainingCommitResponse,
                                      static_cast<void (ListBranchNamesContainingCommitResponse::*)(std::string&&)>(
                                          &ListBranchNamesContainingCommitResponse::add_branch_names)>;
using tagNamesSender = namesSender<ListTagNamesContainingCommitResponse,
                                   static_cast<void (ListTagNamesContainingCommitResponse::*)(std::string&&)>(
                                       &ListTagNamesContainingCommitResponse::add_tag_names)>;

// Collects the signatures of one chunker batch into a single response. Append casts without a
// check, so GetTagSignatures may send nothing but TagSignature items through it.
class tagSignatureSender final : public chunk::Sender {
 public:
  explicit tagSignatureSender(rpc::ServerWriter<GetTagSignaturesResponse>& stream) : stream_(stream) {}
  void Reset() override { response_.clear_signatures(); }
  void Append(const google::protobuf::Message& item) override {
    *response_.add_signatures() = static_cast<const GetTagSignaturesResponse_TagSignature&>(item);
  }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerWriter<GetTagSignaturesResponse>& stream_;
  GetTagSignaturesResponse response_;
};

// The for-each-ref format of FindAllTags: an annotated tag gets a second
// line naming the object at the end of its chain of tags.
constexpr char kFindAllTagsFormat[] =
    "%(objectname) %(refname)%(if)%(*objectname)%(then)\n%(objectname)^{} PEELED%(end)";

// The size of the pieces a tag message is streamed in.
constexpr size_t kTagMessagePiece = 131072;

// Builds the sort key in Git's syntax: a leading "-" for descending, then the field name, so
// DESCENDING with CREATORDATE gives "-creatordate". Without sort_by the result is empty, which
// FindAllTags takes as "pass no sort option". Unsupported values are errors rather than falling
// back to a default order.
Result<std::string> getTagSortField(const FindAllTagsRequest& request) {
  if (!request.has_sort_by()) return std::string();
  std::string field;
  const FindAllTagsRequest_SortBy& sortBy = request.sort_by();
  switch (sortBy.direction()) {
    case ASCENDING:
      break;
    case DESCENDING:
      field = "-";
      break;
    default: {
      // A protobuf enum field can hold a number with no declared name, for which the generated
      // name function returns an empty string; the error then shows the number instead.
      const std::string& name = SortDirection_Name(sortBy.direction());
      return std::unexpected(Errorf("unsupported sorting direction: %s",
                                    name.empty() ? std::to_string(static_cast<int>(sortBy.direction())) : name));
    }
  }
  switch (sortBy.key()) {
    case FindAllTagsRequest_SortBy::REFNAME:
      return field + "refname";
    case FindAllTagsRequest_SortBy::CREATORDATE:
      return field + "creatordate";
    // Git compares the numbers inside the names here, so v1.9 sorts before v1.10, which a plain
    // refname sort would put the other way round.
    case FindAllTagsRequest_SortBy::VERSION_REFNAME:
      return field + "version:refname";
    default: {
      const std::string& name = FindAllTagsRequest_SortBy_Key_Name(sortBy.key());
      return std::unexpected(
          Errorf("unsupported sorting key: %s", name.empty() ? std::to_string(static_cast<int>(sortBy.key())) : name));
    }
  }
}

// Reads the contents through to the end and drops them, passing on just the error and not the byte
// count. sendTags uses it for objects it does not parse, so that an object is either parsed or
// drained before the iterator moves on.
Error discardObject(const gitpipe::CatfileObjectResult& object) {
  DiscardWriter discard;
  return object.WriteTo(discard).second;
}

// The tags of the object stage, sent through chunker past the page token
// and up to the limit.
Error sendTags(chunk::Chunker& chunker, gitpipe::CatfileObjectIterator& objects, const paginationOpts& opts) {
  pager pages(opts);
  // Full is tested before Next, so once the limit is reached no further object is pulled from the
  // pipeline.
  while (!pages.Full() && objects.Next()) {
    const gitpipe::CatfileObjectResult& object = objects.Result();
    // Copied up front: the annotated branch below calls Next, after which the object reference may
    // no longer describe this tag, while the name is still needed for the result and the pager.
    const std::string refname = object.ObjectName;
    Tag tag;
    const std::string type = object.ObjectType();
    if (type == "tag") {
      Result<Tag> parsed = catfile::NewParser().ParseTag(*object.Object);
      if (!parsed) return Errorf("parsing annotated tag: %w", parsed.error());
      tag = std::move(*parsed);
      catfile::TrimTagMessage(tag);
      // An annotated tag takes up two entries: "<id> refs/tags/v1" and then "<id>^{}" marked
      // PEELED. The second must be consumed here, or the outer loop would take it for a tag of its
      // own.
      if (!objects.Next()) return NewError("expected peeled tag");
      const gitpipe::CatfileObjectResult& peeled = objects.Result();
      // "^{}" follows a tag of a tag down to the first object that is not a tag. Just a commit
      // fills target_commit; a tagged tree or blob is drained and the tag is sent without a
      // target.
      if (peeled.ObjectType() == "commit") {
        Result<catfile::Commit> commit = catfile::NewParser().ParseCommit(*peeled.Object);
        if (!commit) return Errorf("parsing tagged commit: %w", commit.error());
        *tag.mutable_target_commit() = std::move(commit->GitCommit);
      } else if (Error err = discardObject(peeled)) {
        return Errorf("discarding tagged object contents: %w", err);
      }
    } else if (type == "commit") {
      Result<catfile::Commit> commit = catfile::NewParser().ParseCommit(*object.Object);
      if (!commit) return Errorf("parsing tagged commit: %w", commit.error());
      // A lightweight tag has no object of its own, so its ID is that of the commit. The ID is
      // copied before the next line moves the commit away.
      tag.set_id(commit->GitCommit.id());
      *tag.mutable_target_commit() = std::move(commit->GitCommit);
    } else {
      // A lightweight tag pointing straight at a tree or blob: it carries the ID of that object
      // and no target commit.
      tag.set_id(object.ObjectID().String());
      if (Error err = discardObject(object)) return Errorf("discarding tag object contents: %w", err);
    }
    // The reference decides the name: "refs/tags/v1.0" is sent as "v1.0", replacing whatever name
    // was parsed out of the tag object, since a reference can be called something else than the
    // tag it points to.
    std::string_view name = refname;
    if (name.starts_with("refs/tags/")) name.remove_prefix(std::string_view("refs/tags/").size());
    if (!name.empty()) tag.set_name(std::string(name));

    // The pager is given the full reference name, not the shortened one. It is asked after the
    // object has been read, so skipped entries still advance the iterator by the right number of
    // objects.
    if (pages.Take(refname)) {
      if (Error err = chunker.Send(tag)) return Errorf("sending tag: %w", err);
    }
  }
  // A page token that never turned up is reported before the flush, so nothing still waiting in
  // the chunker is sent along with that error.
  if (pages.Finish()) return structerr::NewInvalidArgument("could not find page token");
  if (Error err = objects.Err()) return Errorf("iterating over tags: %w", err);
  // Sends the last batch, which may be only partly filled; without it the final tags would be
  // lost.
  if (Error err = chunker.Flush()) return Errorf("flushing chunker: %w", err);
  return nullptr;
}

// The line of `git tag -l` as a tag: annotated tags and commits read
// through reader.
Result<Tag> parseTagLine(const Context& ctx, catfile::ObjectContentReader& reader, std::string_view line) {
  // Splits at the first two spaces into ID, type and name, as in "<id> commit v1.0". Anything
  // after the second space belongs to the name. A missing first space makes the second one missing
  // too, so a single test covers both.
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected(Errorf("invalid output from for-each-ref command: %v", std::string(line)));
  }
  const std::string oid(line.substr(0, first));
  const std::string_view type = line.substr(first + 1, second - first - 1);
  Tag tag;
  tag.set_id(oid);
  tag.set_name(std::string(line.substr(second + 1)));
  if (type == "tag") {
    // The parsed tag object replaces the tag built above, so the listed name is handed over as an
    // argument to go with it.
    Result<Tag> annotated = catfile::GetTag(ctx, reader, git::Revision(oid), tag.name());
    if (!annotated) return std::unexpected(Errorf("getting annotated tag: %w", annotated.error()));
    catfile::TrimTagMessage(*annotated);
    return std::move(*annotated);
  }
  // A tag on a tree or blob matches neither branch and is returned with its ID and name alone.
  if (type == "commit") {
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, reader, git::Revision(oid));
    if (!commit) return std::unexpected(Errorf("getting commit catfile: %w", commit.error()));
    *tag.mutable_target_commit() = std::move(commit->GitCommit);
  }
  return tag;
}

// A full object ID of hash: "invalid object ID: %q, expected length %v, got
// %v" or "invalid object ID: %q, invalid character %q".
Error validateObjectID(const git::ObjectHash& hash, std::string_view oid) { return hash.ValidateHex(oid); }

// Runs for-each-ref over prefix with the options and feeds every reference
// name it prints to chunker.
Error listRefNames(const Context& ctx, gitcmd::RepositoryExecutor& repo, chunk::Chunker& chunker,
                   const std::string& prefix, std::vector<gitcmd::Option> options) {
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--format=%(refname)"}};
  flags.insert(flags.end(), options.begin(), options.end());
  Result<std::shared_ptr<command::Command>> cmd =
      repo.Exec(ctx, gitcmd::Command{.Name = "for-each-ref", .Flags = std::move(flags), .Args = {prefix}},
                {gitcmd::WithSetupStdout()});
  if (!cmd) return cmd.error();

  BufferedReader lines(**cmd, 65536);
  Error readErr;
  for (;;) {
    // The slice points into the reader's buffer and includes the newline. Its text is therefore
    // copied into a message before the next read.
    auto [line, err] = lines.ReadSlice('\n');
    if (err) {
      // End of output is the normal way out. Any other read error is held back until the process
      // has been waited for, so that a failure of Git itself is reported in preference to it.
      if (!Is(err, ErrEOF)) {
        readErr = err;
      } else if (!line.empty()) {
        // A last line without a newline still counts as a name. It is sent as it is, since there
        // is no separator to cut off.
        google::protobuf::StringValue name;
        name.set_value(std::string(line));
        if (Error serr = chunker.Send(name)) {
          (void)(*cmd)->Wait();
          // Git is waited for before returning so the process is not left behind; its own result
          // is dropped in favour of the send error.
          return serr;
        }
      }
      break;
    }
    line.remove_suffix(1);
    google::protobuf::StringValue name;
    name.set_value(std::string(line));
    if (Error serr = chunker.Send(name)) {
      (void)(*cmd)->Wait();
      return serr;
    }
  }
  if (Error err = (*cmd)->Wait()) return err;
  if (readErr) return readErr;
  // Flushed only after Git has exited successfully and the output was read in full. On failure the
  // pending batch is withheld, though earlier batches may already have reached the client.
  return chunker.Flush();
}

// Options shared by both containment queries; a template because the two request types are
// unrelated but both have commit_id and limit. A limit of 5 adds "--count=5", while 0 adds nothing
// and so lists all matches. The callers check commit_id as a full object ID before it is put into
// the flag.
template <typename Req>
std::vector<gitcmd::Option> containingArgs(const Req& request) {
  std::vector<gitcmd::Option> args = {gitcmd::Flag{"--contains=" + request.commit_id()}};
  if (request.limit() != 0) args.emplace_back(gitcmd::Flag{Sprintf("--count=%d", request.limit())});
  return args;
}

}  // namespace

// Rejects a bad repository or sort order before any Git process is involved, then chains the
// stages: references are listed, their objects read, and sendTags turns them into responses.
// Results are streamed, so an error can follow tags that were already sent.
Error server::FindAllTags(const FindAllTagsRequest& request, rpc::ServerWriter<FindAllTagsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request)) return structerr::NewInvalidArgument("%w", err);
  Result<std::string> sortField = getTagSortField(request);
  if (!sortField) return structerr::NewInvalidArgument("%w", sortField.error());
  // A null pointer stands for a request without pagination parameters.
  const paginationOpts opts =
      buildPaginationOpts(request.has_pagination_params() ? &request.pagination_params() : nullptr);

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Error err = [&]() -> Error {
    // Declared first and so destroyed last: the iterator and the chunker are gone by the time the
    // borrowed reader is released, whichever return is taken.
    DeferStack release;
    Result<catfile::Lent<catfile::ObjectContentReader>> reader = catfileCache_->ObjectReader(ctx, *repo);
    if (!reader) return Errorf("creating object reader: %w", reader.error());
    release.Push(reader->second);

    std::vector<gitpipe::ForEachRefOption> refOpts = {gitpipe::WithForEachRefFormat(kFindAllTagsFormat)};
    // With no sort option for-each-ref falls back to its own order, by reference name.
    if (!sortField->empty()) refOpts.push_back(gitpipe::WithSortField(*sortField));
    std::shared_ptr<gitpipe::RevisionIterator> refs = gitpipe::ForEachRef(ctx, *repo, {"refs/tags/"}, refOpts);
    auto objects = gitpipe::CatfileObject(ctx, reader->first, std::move(refs));
    if (!objects) return Errorf("creating cat-file object iterator: %w", objects.error());

    tagSender sender(stream);
    chunk::Chunker chunker(sender);
    return sendTags(chunker, **objects, opts);
  }();
  return err ? structerr::NewInternal("%w", err) : Error();
}

// Asks `git tag -l` for the name, reads the first line and loads the object it names. The command
// is started before the object reader is borrowed, so each early return after that point first
// waits for the process.
Result<FindTagResponse> server::FindTag(const Context& ctx, const FindTagRequest& request) {
  if (Error err = validateRepository(ctx, request)) return std::unexpected(structerr::NewInvalidArgument("%w", err));
  if (request.tag_name().empty()) return std::unexpected(structerr::NewInvalidArgument("tag name is empty"));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<Tag> tag = [&]() -> Result<Tag> {
    // The object hash is needed for the reference transaction hook option passed to the command
    // below.
    Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
    if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

    // The hook sees the repository as the storage knows it, nothing more.
    ::ostrel::Repository hookRepo;
    hookRepo.set_storage_name(request.repository().storage_name());
    hookRepo.set_relative_path(request.repository().relative_path());
    hookRepo.set_git_object_directory(request.repository().git_object_directory());
    *hookRepo.mutable_git_alternate_object_directories() = request.repository().git_alternate_object_directories();
    const storages::RepositoryMessage hookMessage(hookRepo);

    // The name is a listing pattern for Git: glob characters match.
    Result<std::shared_ptr<command::Command>> cmd = repo->Exec(
        ctx,
        gitcmd::Command{.Name = "tag",
                        .Flags = {gitcmd::Flag{"-l"},
                                  gitcmd::Flag{"--format=%(objectname) %(objecttype) %(refname:lstrip=2)"}},
                        .Args = {request.tag_name()}},
        {gitcmd::WithSetupStdout(), gitcmd::WithRefTxHook(&hookMessage, *hash)});
    if (!cmd) return std::unexpected(Errorf("for-each-ref error: %w", cmd.error()));

    DeferStack release;
    Result<catfile::Lent<catfile::ObjectContentReader>> reader = catfileCache_->ObjectReader(ctx, *repo);
    if (!reader) {
      (void)(*cmd)->Wait();
      return std::unexpected(Errorf("creating object reader: %w", reader.error()));
    }
    release.Push(reader->second);

    BufferedReader lines(**cmd, 65536);
    auto [line, rerr] = lines.ReadSlice('\n');
    if (rerr && !Is(rerr, ErrEOF)) {
      (void)(*cmd)->Wait();
      return std::unexpected(rerr);
    }
    // The newline is absent when the output ended without one, hence the check before cutting.
    if (line.ends_with('\n')) line.remove_suffix(1);
    // `git tag -l` exits successfully even when nothing matches, so empty output, not the exit
    // status, tells that the tag does not exist.
    if (line.empty()) {
      (void)(*cmd)->Wait();
      FindTagError detail;
      detail.mutable_tag_not_found()->set_reference_name(Sprintf("refs/tags/%s", request.tag_name()));
      return std::unexpected(structerr::NewNotFound("tag does not exist").WithDetail(detail));
    }
    // The line lives in the reader's buffer: parse it before anything else
    // is read.
    Result<Tag> parsed = parseTagLine(ctx, *reader->first, line);
    if (!parsed) {
      (void)(*cmd)->Wait();
      return std::unexpected(Errorf("parsing tag: %w", parsed.error()));
    }
    // Only the first match is read: a Git with more to print dies of
    // SIGPIPE when its output is closed, which is no failure.
    if (Error err = (*cmd)->Wait(); err && command::ExitSignal(err) != std::pair{SIGPIPE, true}) {
      return std::unexpected(err);
    }
    return parsed;
  }();
  if (!tag) {
    // A NotFound error goes back unchanged, keeping its code and the detail naming the reference;
    // other failures from the lookup become Internal.
    if (status::Convert(tag.error()).code() == codes::NotFound) return std::unexpected(tag.error());
    return std::unexpected(structerr::NewInternal("%w", tag.error()));
  }
  FindTagResponse response;
  *response.mutable_tag() = std::move(*tag);
  return response;
}

// Validates, then streams the short names of branches whose history includes the commit. The
// repository's hash must be known before commit_id can be checked, because a full ID has 40 hex
// digits under SHA-1 and 64 under SHA-256.
Error server::ListBranchNamesContainingCommit(const ListBranchNamesContainingCommitRequest& request,
                                              rpc::ServerWriter<ListBranchNamesContainingCommitResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request)) return structerr::NewInvalidArgument("%w", err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  if (Error err = validateObjectID(*hash, request.commit_id())) return structerr::NewInvalidArgument("%w", err);

  // The sender's prefix ends in a slash and the listing pattern does not: Git matches "refs/heads"
  // as a whole directory level, while stripping needs the slash so that "refs/heads/main" becomes
  // "main" and not "/main".
  branchNamesSender sender(stream, "refs/heads/");
  chunk::Chunker chunker(sender);
  if (Error err = listRefNames(ctx, *repo, chunker, "refs/heads", containingArgs(request))) {
    return structerr::NewInternal("%w", err);
  }
  return nullptr;
}

// Takes the same path as the branch query, over "refs/tags". commit_id must be a full object ID
// here too: an abbreviated ID or a branch name is refused as an invalid argument.
Error server::ListTagNamesContainingCommit(const ListTagNamesContainingCommitRequest& request,
                                           rpc::ServerWriter<ListTagNamesContainingCommitResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request)) return structerr::NewInvalidArgument("%w", err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  if (Error err = validateObjectID(*hash, request.commit_id())) return structerr::NewInvalidArgument("%w", err);

  tagNamesSender sender(stream, "refs/tags/");
  chunk::Chunker chunker(sender);
  if (Error err = listRefNames(ctx, *repo, chunker, "refs/tags", containingArgs(request))) {
    return structerr::NewInternal("%w", err);
  }
  return nullptr;
}

// For each requested ID the stream carries one response with tag_id alone, then the message in
// pieces that carry no ID. A client has to attach pieces to the last ID it saw, so this order must
// be kept.
Error server::GetTagMessages(const GetTagMessagesRequest& request, rpc::ServerWriter<GetTagMessagesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request)) return structerr::NewInvalidArgument("%w", err);

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Error err = [&]() -> Error {
    DeferStack release;
    Result<catfile::Lent<catfile::ObjectContentReader>> reader = catfileCache_->ObjectReader(ctx, *repo);
    if (!reader) return Errorf("creating object reader: %w", reader.error());
    release.Push(reader->second);

    for (const std::string& tagID : request.tag_ids()) {
      // An ID holding a line separator is refused by the object reader.
      Result<Tag> tag = catfile::GetTag(ctx, *reader->first, git::Revision(tagID), "");
      // The first tag that cannot be read ends the whole call; responses for the tags before it
      // have already been sent.
      if (!tag) return Errorf("getting tag: %w", tag.error());

      // Sent after the tag has been read, so an ID that fails is never announced. For a tag with
      // an empty message it is the sole response.
      GetTagMessagesResponse head;
      head.set_tag_id(tagID);
      if (Error serr = stream.Send(head)) return serr;

      const std::string& message = tag->message();
      // A message of 300000 bytes goes out as 131072, 131072 and 37856: substr shortens the last
      // piece by itself.
      for (size_t offset = 0; offset < message.size(); offset += kTagMessagePiece) {
        GetTagMessagesResponse piece;
        piece.set_message(message.substr(offset, kTagMessagePiece));
        if (Error serr = stream.Send(piece)) return Errorf("failed to send response: %w", serr);
      }
    }
    return nullptr;
  }();
  return err ? structerr::NewInternal("%w", err) : Error();
}

Error server::GetTagSignatures(const GetTagSignaturesRequest& request,
                               rpc::ServerWriter<GetTagSignaturesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request)) return structerr::NewInvalidArgument("%w", err);
  if (request.tag_revisions().empty()) return structerr::NewInvalidArgument("missing revisions");
  for (const std::string& revision : request.tag_revisions()) {
    // All revisions are checked before the first one is used, since they become inputs of the
    // revision walk. The error's metadata carries the one that was refused.
    if (Error err = git::ValidateRevision(revision, {git::AllowPseudoRevision()})) {
      return structerr::NewInvalidArgument("invalid revision: %w", err).WithMetadata("revision", Value(revision));
    }
  }

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  // Declared ahead of the iterator and chunker, so it is destroyed after them and the reader is
  // released last on every return below.
  DeferStack release;
  Result<catfile::Lent<catfile::ObjectContentReader>> reader = catfileCache_->ObjectReader(ctx, *repo);
  if (!reader) return structerr::NewInternal("creating object reader: %w", reader.error());
  release.Push(reader->second);

  tagSignatureSender sender(stream);
  chunk::Chunker chunker(sender);

  // Objects have to be requested explicitly, as a plain revision walk lists commits alone; the
  // type filter then narrows the walk to tag objects.
  std::shared_ptr<gitpipe::RevisionIterator> revisions =
      gitpipe::Revlist(ctx, *repo, {request.tag_revisions().begin(), request.tag_revisions().end()},
                       {gitpipe::WithObjects(), gitpipe::WithObjectTypeFilter("tag")});
  auto objects = gitpipe::CatfileObject(ctx, reader->first, std::move(revisions));
  if (!objects) return structerr::NewInternal("creating cat-file object iterator: %w", objects.error());

  StringWriter content;
  while ((*objects)->Next()) {
    const gitpipe::CatfileObjectResult& object = (*objects)->Result();
    // The buffer is reused between tags. Without clearing it, the next tag's contents would be
    // appended to the previous ones.
    content.Clear();
    if (auto [n, err] = object.WriteTo(content); err) return structerr::NewInternal("reading tag: %w", err);
    auto [signature, message] = catfile::ExtractTagSignature(content.str());
    GetTagSignaturesResponse_TagSignature item;
    item.set_tag_id(object.ObjectID().String());
    // Signature and content are copied into the item here, before the next turn clears the buffer
    // they were extracted from.
    item.set_signature(std::string(signature));
    item.set_content(std::string(message));
    if (Error err = chunker.Send(item)) return structerr::NewInternal("sending tag signature chunk: %w", err);
  }
  // Next returns false both at the end and on failure, so the error has to be asked for
  // separately. Asking before the flush keeps the last batch from being sent after a failed walk.
  if (Error err = (*objects)->Err()) return structerr::NewInternal("cat-file iterator stop: %w", err);
  if (Error err = chunker.Flush()) return structerr::NewInternal("flushing chunker: %w", err);
  return nullptr;
}

}  // namespace ostrel::ref
