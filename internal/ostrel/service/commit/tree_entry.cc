// TreeEntry (one entry of a tree, with a file's content) and ListFiles
// (every file of a revision).
#include <memory>
#include <string>

#include "internal/base/defer.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/catfile/tree_entries.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/parser.h"
#include "internal/git/reference.h"
#include "internal/helper/lines/lines.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::commit {

namespace {

// The largest data chunk of one TreeEntryResponse.
constexpr size_t kTreeEntryChunkSize = 32 * 1024;
// After a line range, blobs up to this size are read to their end so that
// the `cat-file` process can be lent again; larger ones are left unread.
constexpr int64_t kMaxDrainSize = 16 * 1024 * 1024;

// The result of the repository check comes in as the first argument, so that its error wins over
// those of the fields. The first rule broken, in the order below, decides the message. A limit or
// max_size of 0 passes and later means that there is no bound.
Error validateTreeEntryRequest(const Error& repoErr, const TreeEntryRequest& req) {
  if (repoErr) return repoErr;
  if (Error err = git::ValidateRevision(req.revision())) return err;
  if (req.path().empty()) return NewError("empty Path");
  if (req.limit() < 0) return NewError("negative Limit");
  if (req.max_size() < 0) return NewError("negative MaxSize");
  if (req.has_line_range()) {
    // A range with only its end set has a start of 0 and is refused here, as lines are counted
    // from 1. Equal start and end are accepted and select one line.
    if (req.line_range().start() == 0) return NewError("line range start must be at least 1");
    if (req.line_range().end() < req.line_range().start()) {
      return NewError("line range end must not be smaller than start");
    }
  }
  return Error();
}

// Copies r to w in reads of at most kTreeEntryChunkSize bytes, at most
// limit bytes in all (below 0: to r's end). Each read is one write.
// Returns the bytes copied and the first error, ErrEOF of r excluded.
std::pair<int64_t, Error> copyChunks(Writer& w, Reader& r, int64_t limit) {
  std::string buf(kTreeEntryChunkSize, '\0');
  int64_t copied = 0;
  while (limit < 0 || copied < limit) {
    size_t want = buf.size();
    // The last read is shortened so that no byte past the limit is taken from r. With a limit of
    // 40,000 the first read may take 32,768 bytes and the next at most 7,232.
    if (limit >= 0 && static_cast<int64_t>(want) > limit - copied) want = static_cast<size_t>(limit - copied);
    Result<size_t> n = r.Read(std::span<char>(buf.data(), want));
    if (!n) {
      // A source that ends early is not an error here. The caller has to compare the returned
      // count with what it expected.
      if (Is(n.error(), ErrEOF)) break;
      return {copied, n.error()};
    }
    // A read of 0 bytes without an error is not the end, which only ErrEOF marks, so the loop asks
    // again.
    if (*n == 0) continue;
    if (Error err = w.Write(std::string_view(buf.data(), *n))) return {copied, err};
    copied += static_cast<int64_t>(*n);
  }
  return {copied, Error()};
}

// Reads r until it reports ErrEOF and drops the bytes. Any other read error is returned.
Error discardAll(Reader& r) {
  std::string buf(kTreeEntryChunkSize, '\0');
  while (true) {
    Result<size_t> n = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
  }
}

// Finds the entry and answers by its type: a submodule or a tree gets a single message without
// data, a blob gets its metadata together with the first chunk of content. A limit or maxSize of 0
// means no bound, and a null lineRange means the whole content.
Error sendTreeEntry(const Context& ctx, rpc::ServerWriter<TreeEntryResponse>& stream,
                    catfile::ObjectContentReader& objectReader, catfile::ObjectInfoReader& infoReader,
                    const std::string& revision, int64_t limit, const std::string& path, int64_t maxSize,
                    const LineRange* lineRange) {
  catfile::TreeEntryFinder finder(objectReader);
  Result<std::optional<::ostrel::TreeEntry>> found = finder.FindByRevisionAndPath(ctx, revision, path);
  if (!found) return found.error();
  if (!*found || (*found)->oid().empty()) {
    return structerr::NewNotFound("tree entry not found").WithMetadata("path", Value(path));
  }
  const ::ostrel::TreeEntry& entry = **found;

  // The commit of a submodule need not exist in this repository, so it is not looked up and the
  // response leaves the size at 0.
  if (entry.type() == ::ostrel::TreeEntry::COMMIT) {
    TreeEntryResponse resp;
    resp.set_type(TreeEntryResponse::COMMIT);
    resp.set_oid(entry.oid());
    resp.set_mode(entry.mode());
    if (Error err = stream.Send(resp)) return structerr::NewInternal("sending response: %w", err);
    return Error();
  }
  // Trees return before the maxSize check, so that bound does not apply to them. Their object is
  // asked about only for its size.
  if (entry.type() == ::ostrel::TreeEntry::TREE) {
    Result<catfile::ObjectInfo> info = infoReader.Info(ctx, git::Revision(entry.oid()));
    if (!info) return info.error();
    TreeEntryResponse resp;
    resp.set_type(TreeEntryResponse::TREE);
    resp.set_oid(entry.oid());
    resp.set_size(info->Size);
    resp.set_mode(entry.mode());
    if (Error err = stream.Send(resp)) return structerr::NewInternal("sending response: %w", err);
    return Error();
  }

  // The size is learned before the content is requested, so an oversized or empty blob is answered
  // without opening it.
  Result<catfile::ObjectInfo> info = infoReader.Info(ctx, git::Revision(entry.oid()));
  if (!info) return structerr::NewInternal("%w", info.error());
  if (info->Type != "blob") {
    return structerr::NewInternal("mismatched object type: tree-oid=%s object-oid=%s entry-type=%s object-type=%s",
                                  entry.oid(), info->Oid.String(), ::ostrel::TreeEntry::EntryType_Name(entry.type()),
                                  info->Type);
  }
  // The whole blob is measured, not the part asked for: a 100-byte file with maxSize 10 is refused
  // even if limit is 10.
  if (maxSize > 0 && info->Size > maxSize) {
    return structerr::NewFailedPrecondition("object size (%d) is bigger than the maximum allowed size (%d)", info->Size,
                                            maxSize);
  }
  int64_t dataLength = info->Size;
  // For a 100-byte blob a limit of 10 gives 10 and a limit of 200 gives 100.
  if (limit > 0 && limit < dataLength) dataLength = limit;

  // Holds the metadata until the first piece of data joins it. The size is that of the whole blob,
  // even when a limit or a line range cuts the data.
  TreeEntryResponse pending;
  pending.set_type(TreeEntryResponse::BLOB);
  pending.set_oid(info->Oid.String());
  pending.set_size(info->Size);
  pending.set_mode(entry.mode());
  // Only an empty blob gets here, since a limit of 0 does not cut. No piece would be written for
  // it, so the metadata is sent alone.
  if (dataLength == 0) {
    if (Error err = stream.Send(pending)) return structerr::NewInternal("sending response: %w", err);
    return Error();
  }

  Result<catfile::Object> object = objectReader.Object(ctx, git::Revision(entry.oid()));
  if (!object) return object.error();
  if (object->Type != "blob") return Errorf("blob has unexpected type %q", object->Type);

  bool sent = false;
  // The callback works on pending, sent and stream by reference, so sw must not be used after this
  // function returns.
  streamio::Writer sw = streamio::NewWriter([&](std::string_view piece) -> Error {
    pending.set_data(std::string(piece));
    if (Error err = stream.Send(pending)) return structerr::NewInternal("send: %w", err);
    // Starting from an empty message keeps the metadata out of every response after the first.
    pending = TreeEntryResponse();
    sent = true;
    return Error();
  });

  if (lineRange == nullptr) {
    // A cut blob is left unread: its process is not lent again.
    auto [copied, err] = copyChunks(sw, *object, dataLength);
    if (err) return err;
    // The blob ended before the size reported by the info reader was reached. Without this check
    // the client would take the cut data for complete.
    if (copied < dataLength) return structerr::NewInternal("send: %w", ErrUnexpectedEOF);
    // A whole blob is read up to its end so that the process is lent again.
    if (dataLength == info->Size) {
      // copyChunks stops at the byte count and so has not met ErrEOF yet; this read does. A limit
      // at or above the blob's size also takes this path.
      if (Error err = discardAll(*object)) return structerr::NewInternal("send: %w", err);
    }
    return Error();
  }

  std::unique_ptr<Reader> lines = lines::NewRangeReader(*object, lineRange->start(), lineRange->end());
  // Here the limit counts bytes of the selected lines, not of the blob. No limit must be passed as
  // -1, because copyChunks would copy nothing for 0.
  if (auto [copied, err] = copyChunks(sw, *lines, limit > 0 ? limit : -1); err) return err;
  if (info->Size <= kMaxDrainSize) {
    if (Error err = discardAll(*object)) return structerr::NewInternal("draining blob: %w", err);
  }
  // A range that starts after the last line produces no piece, so the metadata is still waiting
  // and goes out alone.
  if (!sent) {
    if (Error err = stream.Send(pending)) return structerr::NewInternal("sending response: %w", err);
  }
  return Error();
}

// Gathers file paths into one ListFilesResponse.
class listFilesSender final : public chunk::Sender {
 public:
  explicit listFilesSender(rpc::ServerWriter<ListFilesResponse>& stream) : stream_(stream) {}
  // The argument must be a ListFilesResponse. Another message type is a programming error and
  // throws instead of returning an Error.
  void Append(const google::protobuf::Message& item) override {
    const auto* paths = dynamic_cast<const ListFilesResponse*>(&item);
    if (paths == nullptr) throw std::logic_error("listFilesSender: expected ListFilesResponse, got " + item.GetTypeName());
    for (const std::string& p : paths->paths()) response_.add_paths(p);
  }
  void Reset() override { response_.clear_paths(); }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerWriter<ListFilesResponse>& stream_;
  ListFilesResponse response_;
};

// Streams the paths that `ls-tree` prints while the command is still running, so responses may
// already have gone out when an error is returned.
Error listFiles(const Context& ctx, localrepo::Repo& repo, const std::string& revision,
                rpc::ServerWriter<ListFilesResponse>& stream) {
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  // With -z, names end in NUL and are not quoted, so a name holding a line feed arrives intact.
  // With -r, directories are replaced by the files under them.
  auto cmd = repo.Exec(ctx,
                       gitcmd::Command{.Name = "ls-tree",
                                       .Flags = {gitcmd::Flag{"-z"}, gitcmd::Flag{"-r"}, gitcmd::Flag{"--full-tree"},
                                                 gitcmd::Flag{"--full-name"}},
                                       .Args = {revision}},
                       {gitcmd::WithSetupStdout()});
  if (!cmd) return cmd.error();
  localrepo::Parser parser(**cmd, *hash);
  listFilesSender sender(stream);
  chunk::Chunker chunker(sender);
  // Errors are kept rather than returned from inside the loop, so that the command is waited for
  // on each way out.
  Error loopErr;
  while (true) {
    Result<localrepo::TreeEntry> entry = parser.NextEntry();
    if (!entry) {
      if (!Is(entry.error(), ErrEOF)) loopErr = entry.error();
      break;
    }
    // Skips submodules, which `ls-tree -r` prints as commits.
    if (!entry->IsBlob()) continue;
    ListFilesResponse one;
    one.add_paths(entry->Path);
    if (Error err = chunker.Send(one)) {
      loopErr = err;
      break;
    }
  }
  // Git's verdict before the last response: a listing cut short by a
  // failing `ls-tree` must not pass for the whole tree.
  const Error waitErr = (*cmd)->Wait();
  // The loop's own error comes first, since ending the reading early can itself make the command
  // fail.
  if (loopErr) return loopErr;
  if (waitErr) {
    return Errorf("listing files: %w", waitErr);
  }
  return chunker.Flush();
}

}  // namespace

Error server::TreeEntry(const TreeEntryRequest& req, rpc::ServerWriter<TreeEntryResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err =
          validateTreeEntryRequest(validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr), req)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  std::string path = req.path();
  // "a/" is looked up as "a". A path of one character is left as it is.
  if (path.size() >= 2) {
    while (!path.empty() && path.back() == '/') path.pop_back();
  }
  DeferStack defers;
  auto objectReader = catfileCache_->ObjectReader(ctx, *repo);
  if (!objectReader) return objectReader.error();
  // Queued as soon as its reader exists, so it is in place even if getting the info reader fails.
  defers.Push(objectReader->second);
  auto infoReader = catfileCache_->ObjectInfoReader(ctx, *repo);
  if (!infoReader) return infoReader.error();
  defers.Push(infoReader->second);
  return sendTreeEntry(ctx, stream, *objectReader->first, *infoReader->first, req.revision(), req.limit(), path,
                       req.max_size(), req.has_line_range() ? &req.line_range() : nullptr);
}

Error server::ListFiles(const ListFilesRequest& req, rpc::ServerWriter<ListFilesResponse>& stream) {
  const Context& ctx = stream.context();
  logger_.WithField("Revision", Value(req.revision())).DebugContext(ctx, "ListFiles");
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  // An empty revision is allowed here because it stands for the default branch below.
  if (Error err = git::ValidateRevision(req.revision(), {git::AllowEmptyRevision()})) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  const storages::RepositoryMessage named(req.repository());
  // Only a failure matters: a repository that cannot be located is reported before Git is asked
  // anything.
  if (Result<std::string> p = locator_->GetRepoPath(ctx, &named); !p) return p.error();
  std::string revision = req.revision();
  if (revision.empty()) {
    Result<git::ReferenceName> branch = repo->GetDefaultBranch(ctx);
    if (!branch) return structerr::NewNotFound("revision not found %q", revision);
    // A lookup can succeed with an empty name, as in a new repository without commits. That is a
    // failed precondition, not a missing revision.
    if (branch->String().empty()) {
      return structerr::NewFailedPrecondition("repository does not have a default branch");
    }
    revision = branch->String();
  }
  Result<bool> has = repo->HasRevision(ctx, git::Revision(revision));
  if (!has) return structerr::NewInternal("%w", has.error());
  // An unknown revision is not an error for this call: the client gets one response without paths.
  if (!*has) {
    if (Error err = stream.Send(ListFilesResponse())) return err;
    return Error();
  }
  if (Error err = listFiles(ctx, *repo, revision, stream)) return structerr::NewInternal("%w", err);
  return Error();
}

}  // namespace ostrel::service::commit
