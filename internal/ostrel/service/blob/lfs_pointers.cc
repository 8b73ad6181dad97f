/*
 * Streams the Git LFS pointers of a repository through three handlers that differ in where the
 * candidate objects come from: a revision walk, a listing of all objects, or IDs named by the
 * caller. Each handler checks its request, takes readers from the cache, builds a pipeline whose
 * last stage yields object contents, and hands that to sendLFSPointers. Candidates are narrowed by
 * type and size before the content stage, so large blobs are not read just to be rejected. Parsing
 * then decides which of the remaining blobs are pointers.
 */
#include <memory>
#include <string>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/defer.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/git/gitpipe/revision.h"
#include "internal/git/lfs.h"
#include "internal/git/reference.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/ostrel/service/blob/helpers.h"
#include "internal/ostrel/service/blob/sender.h"
#include "internal/ostrel/service/blob/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::blob {

namespace {

template <typename Resp>
using lfsPointerSender = itemSender<Resp, LFSPointer, &Resp::mutable_lfs_pointers>;

// Serves as a skip filter, so true drops the object. A blob of exactly kLFSPointerMaxSize bytes is
// kept; one byte more and it is dropped.
bool notACandidate(const catfile::ObjectInfo& info) {
  return info.Type != "blob" || info.Size > kLFSPointerMaxSize;
}

// Sends every pointer among objects through chunker, at most limit of them
// when limit is positive, then flushes it.
Error sendLFSPointers(chunk::Chunker& chunker, gitpipe::CatfileObjectIterator& objects, int64_t limit) {
  StringWriter content;
  int64_t sent = 0;
  while (objects.Next()) {
    const gitpipe::CatfileObjectResult& object = objects.Result();
    // The buffer is shared by all objects, so without this the next blob's data would be appended
    // to the previous one's and parsed together with it.
    content.Clear();
    if (auto [n, err] = object.WriteTo(content); err) {
      return structerr::NewInternal("reading LFS pointer data: %w", err);
    }
    const git::LFSPointer pointer = git::IsLFSPointer(content.str());
    // Blobs that do not parse as pointers are passed over silently and do not count towards the
    // limit.
    if (!pointer.IsPointer) continue;

    LFSPointer item;
    item.set_data(content.str());
    // This is the length of the pointer text itself; file_size below is the size the pointer
    // states for the file it stands for.
    item.set_size(static_cast<int64_t>(content.str().size()));
    item.set_oid(object.ObjectID().String());
    item.set_file_oid(pointer.Oid);
    item.set_file_size(pointer.Size);
    if (Error err = chunker.Send(item)) return structerr::NewInternal("sending LFS pointer chunk: %w", err);
    // The comma operator counts the item before the test: with limit 1 the first send makes sent 1
    // and ends the loop. A limit of zero or less never ends it.
    if (++sent, limit > 0 && sent >= limit) break;
  }
  // Next() returns false on failure as well as at the end, so the error has to be asked for.
  // Checking before the flush keeps a failed walk from being finished off like a complete one.
  if (Error err = objects.Err()) return structerr::NewInternal("%w", err);
  if (Error err = chunker.Flush()) return structerr::NewInternal("%w", err);
  return Error();
}

}  // namespace

Error Server::ListLFSPointers(const ListLFSPointersRequest& request,
                              rpc::ServerWriter<ListLFSPointersResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, *locator_, request.has_repository(), request.repository())) return err;
  if (request.revisions().empty()) return structerr::NewInvalidArgument("missing revisions");
  for (const std::string& revision : request.revisions()) {
    // Pseudo-revisions such as --all and path-scoped ones such as main:path are let through. The
    // first revision refused ends the request and is attached to the error as metadata.
    if (Error err = git::ValidateRevision(revision, {git::AllowPseudoRevision(), git::AllowPathScopedRevision()})) {
      return structerr::NewInvalidArgument("invalid revision: %w", err).WithMetadata("revision", Value(revision));
    }
  }

  std::shared_ptr<localrepo::Repo> repo = repoFactory_.Build(request.repository());
  lfsPointerSender<ListLFSPointersResponse> sender(stream);
  chunk::Chunker chunker = chunk::New(sender);
  // Declared ahead of the pipeline stages: locals are destroyed in reverse order, so the readers
  // are released only once the stages using them are gone.
  DeferStack release;
  auto reader = catfileCache_->ObjectReader(ctx, *repo);
  if (!reader) return structerr::NewInternal("creating object reader: %w", reader.error());
  release.Push(reader->second);

  // Git's blob limit omits blobs of at least the given size, so a pointer of exactly
  // kLFSPointerMaxSize bytes is not listed here, whereas notACandidate keeps it in the other two
  // handlers.
  std::shared_ptr<gitpipe::RevisionIterator> revisions = gitpipe::Revlist(
      ctx, *repo, {request.revisions().begin(), request.revisions().end()},
      {gitpipe::WithObjects(), gitpipe::WithBlobLimit(kLFSPointerMaxSize), gitpipe::WithObjectTypeFilter("blob")});
  auto objects = gitpipe::CatfileObject(ctx, reader->first, std::move(revisions));
  if (!objects) return structerr::NewInternal("creating object iterator: %w", objects.error());
  return sendLFSPointers(chunker, **objects, request.limit());
}

Error Server::ListAllLFSPointers(const ListAllLFSPointersRequest& request,
                                 rpc::ServerWriter<ListAllLFSPointersResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, *locator_, request.has_repository(), request.repository())) {
    return structerr::NewInvalidArgument("%w", err);
  }

  std::shared_ptr<localrepo::Repo> repo = repoFactory_.Build(request.repository());
  lfsPointerSender<ListAllLFSPointersResponse> sender(stream);
  chunk::Chunker chunker = chunk::New(sender);
  DeferStack release;
  auto reader = catfileCache_->ObjectReader(ctx, *repo);
  if (!reader) return structerr::NewInternal("creating object reader: %w", reader.error());
  release.Push(reader->second);

  // The type is filtered both by the option and by notACandidate; the size bound comes from
  // notACandidate alone.
  std::shared_ptr<gitpipe::CatfileInfoIterator> all = gitpipe::CatfileInfoAllObjects(
      ctx, *repo, {gitpipe::WithSkipCatfileInfoResult(notACandidate), gitpipe::WithCatfileObjectTypeFilter("blob")});
  auto objects = gitpipe::CatfileObject(ctx, reader->first, std::move(all));
  if (!objects) return structerr::NewInternal("creating object iterator: %w", objects.error());
  return sendLFSPointers(chunker, **objects, request.limit());
}

Error Server::GetLFSPointers(const GetLFSPointersRequest& request, rpc::ServerWriter<GetLFSPointersResponse>& stream) {
  const Context& ctx = stream.context();
  Error invalid = validateRepository(ctx, *locator_, request.has_repository(), request.repository());
  // Looked at only when the repository passed, so a request with both problems reports the
  // repository. Both errors leave through the same InvalidArgument return.
  if (!invalid && request.blob_ids().empty()) invalid = NewError("empty BlobIds");
  if (invalid) return structerr::NewInvalidArgument("%w", invalid);

  std::shared_ptr<localrepo::Repo> repo = repoFactory_.Build(request.repository());
  lfsPointerSender<GetLFSPointersResponse> sender(stream);
  chunk::Chunker chunker = chunk::New(sender);
  DeferStack release;
  auto infoReader = catfileCache_->ObjectInfoReader(ctx, *repo);
  if (!infoReader) return structerr::NewInternal("creating object info reader: %w", infoReader.error());
  release.Push(infoReader->second);
  // The info stage and the content stage run in one pipeline, and each gets a reader of its own.
  auto objectReader = catfileCache_->ObjectReader(ctx, *repo);
  if (!objectReader) return structerr::NewInternal("creating object reader: %w", objectReader.error());
  release.Push(objectReader->second);

  // The IDs go to `cat-file` as they are: one holding a line separator is
  // refused there with InvalidArgument, which the stages pass on.
  auto ids = std::make_shared<Chan<gitpipe::RevisionResult>>(static_cast<size_t>(request.blob_ids_size()));
  // The channel has room for as many entries as there are IDs, so these sends cannot block
  // although the stage that receives them is created only further down. A smaller capacity could
  // stall the handler here.
  for (const std::string& id : request.blob_ids()) {
    gitpipe::RevisionResult result;
    result.OID = git::ObjectID(id);
    ids->Send(std::move(result));
  }
  // Closing marks the end of the IDs; without it the iterator would keep waiting for another one.
  ids->Close();

  auto infos = gitpipe::CatfileInfo(ctx, infoReader->first, gitpipe::NewRevisionIterator(ctx, ids),
                                    {gitpipe::WithSkipCatfileInfoResult(notACandidate)});
  if (!infos) return structerr::NewInternal("creating object info iterator: %w", infos.error());
  auto objects = gitpipe::CatfileObject(ctx, objectReader->first, std::move(*infos));
  if (!objects) return structerr::NewInternal("creating object iterator: %w", objects.error());
  // Zero means no limit: the number of IDs already bounds the answer. An ID given twice yields its
  // pointer twice.
  return sendLFSPointers(chunker, **objects, 0);
}

}  // namespace ostrel::blob
