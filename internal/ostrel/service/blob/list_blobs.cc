/*
 * Streams blobs found by a revision walk or by a listing of all objects. Both handlers feed their
 * iterator to processBlobs, which sends either object headers alone or contents too, depending on
 * the byte limit. It reports through a callback that fills a response item and passes it to the
 * handler's chunker. A blob may take several items, of which only the first carries its ID and
 * size, so receivers depend on the order being kept. Each handler flushes its chunker once
 * processBlobs has succeeded.
 */
#include <memory>
#include <string>
#include <utility>

#include "internal/base/defer.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/git/gitpipe/revision.h"
#include "internal/git/reference.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/ostrel/service/blob/helpers.h"
#include "internal/ostrel/service/blob/sender.h"
#include "internal/ostrel/service/blob/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::blob {

namespace {

using blobSender = itemSender<ListBlobsResponse, ListBlobsResponse::Blob, &ListBlobsResponse::mutable_blobs>;
using allBlobsSender =
    itemSender<ListAllBlobsResponse, ListAllBlobsResponse::Blob, &ListAllBlobsResponse::mutable_blobs>;

// Some of these errors carry no status code of their own; ListBlobs wraps whatever comes back as
// InvalidArgument.
Error verifyListBlobsRequest(const Context& ctx, const storages::Locator& locator, const ListBlobsRequest& req) {
  if (Error err = validateRepository(ctx, locator, req.has_repository(), req.repository())) return err;
  if (req.revisions().empty()) return NewError("missing revisions");
  for (const std::string& revision : req.revisions()) {
    if (Error err = git::ValidateRevision(revision, {git::AllowPseudoRevision(), git::AllowPathScopedRevision()})) {
      return structerr::NewInvalidArgument("invalid revision: %w", err).WithMetadata("revision", Value(revision));
    }
  }
  return Error();
}

}  // namespace

// A bytesLimit of zero sends headers only, a negative one whole blobs, and a positive one at most
// that many bytes of each blob. The headers come from infos when it is given and are looked up
// from ids otherwise; with a nonzero bytesLimit only ids is used. A limit of zero places no bound
// on the number of blobs.
Error Server::processBlobs(const Context& ctx, localrepo::Repo& repo, std::shared_ptr<gitpipe::ObjectIterator> ids,
                           std::shared_ptr<gitpipe::CatfileInfoIterator> infos, uint32_t limit, int64_t bytesLimit,
                           const blobCallback& callback) {
  // Declared first, so that the readers go back after the stages that use
  // them are gone.
  DeferStack release;
  uint32_t count = 0;
  const auto reachedLimit = [&] { return limit != 0 && count >= limit; };

  if (bytesLimit == 0) {
    // A caller that already has an info iterator saves a second lookup of the same objects, and no
    // reader is taken from the cache.
    std::shared_ptr<gitpipe::CatfileInfoIterator> headers = std::move(infos);
    if (!headers) {
      auto reader = catfileCache_->ObjectInfoReader(ctx, repo);
      if (!reader) return structerr::NewInternal("creating object info reader: %w", reader.error());
      release.Push(reader->second);
      auto stage = gitpipe::CatfileInfo(ctx, reader->first, std::move(ids));
      if (!stage) return structerr::NewInternal("creating object info iterator: %w", stage.error());
      headers = std::move(*stage);
    }
    // The limit is tested before Next(), so no further object is requested once enough have been
    // sent.
    while (!reachedLimit() && headers->Next()) {
      const gitpipe::CatfileInfoResult& header = headers->Result();
      if (Error err = callback(header.ObjectID().String(), header.ObjectSize(), {}, header.ObjectName)) {
        return structerr::NewInternal("sending blob chunk: %w", err);
      }
      ++count;
    }
    // The loop also ends when the iterator fails, and only Err() tells that apart from a normal
    // end.
    if (Error err = headers->Err()) return structerr::NewInternal("%w", err);
    return Error();
  }

  auto reader = catfileCache_->ObjectReader(ctx, repo);
  if (!reader) return structerr::NewInternal("creating object reader: %w", reader.error());
  release.Push(reader->second);
  auto stage = gitpipe::CatfileObject(ctx, reader->first, std::move(ids));
  if (!stage) return structerr::NewInternal("creating object iterator: %w", stage.error());
  std::unique_ptr<gitpipe::CatfileObjectIterator> objects = std::move(*stage);

  // One buffer serves all objects, and its size caps each read made by copyLimited.
  std::string buf(kCopyBufferSize, '\0');
  while (!reachedLimit() && objects->Next()) {
    const gitpipe::CatfileObjectResult& object = objects->Result();
    const std::string oid = object.ObjectID().String();
    const int64_t size = object.ObjectSize();
    // Starts afresh for each object and is shared with the writer's callback by reference, so the
    // code after the copy can tell whether any piece went out.
    bool headerSent = false;
    streamio::Writer sw = streamio::NewWriter([&](std::string_view piece) -> Error {
      std::string pieceOid;
      int64_t pieceSize = 0;
      // Content arriving in three pieces gives one call with the ID and size, then two with an
      // empty ID and size 0. That is how a receiver sees that the data continues the same blob.
      if (!headerSent) {
        pieceOid = oid;
        pieceSize = size;
        headerSent = true;
      }
      if (Error err = callback(pieceOid, pieceSize, piece, object.ObjectName)) {
        return structerr::NewInternal("sending blob chunk: %w", err);
      }
      return Error();
    });

    // For whole blobs the object's size becomes the limit, so the copy normally stops on the count
    // without having seen the end of the reader.
    const int64_t readLimit = bytesLimit < 0 ? size : bytesLimit;
    copyResult copied = copyLimited(sw, *object.Object, readLimit, buf);
    if (copied.err) return structerr::NewInternal("sending blob data: %w", copied.err);
    // For a 10-byte blob, a bytesLimit of 4 copies 4 bytes and leaves 6 to be discarded. A
    // bytesLimit of 20 runs into the end after 10, sets ended and needs no discard.
    if (!copied.ended) {
      // The limit cut the copy short (or met the end exactly): the stage
      // reads the next object only after this one's end.
      if (Error err = discard(*object.Object)) return structerr::NewInternal("discarding blob data: %w", err);
    }
    // An empty blob produces no piece, so the writer's callback never ran. Without this call the
    // blob would be missing from the response.
    if (!headerSent) {
      if (Error err = callback(oid, size, {}, object.ObjectName)) {
        return structerr::NewInternal("sending blob chunk: %w", err);
      }
    }
    // Counts blobs, not pieces, so a large blob uses up one unit of the limit however many items
    // it takes.
    ++count;
  }
  if (Error err = objects->Err()) return structerr::NewInternal("%w", err);
  return Error();
}

Error Server::ListBlobs(const ListBlobsRequest& request, rpc::ServerWriter<ListBlobsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = verifyListBlobsRequest(ctx, *locator_, request)) return structerr::NewInvalidArgument("%w", err);

  std::shared_ptr<localrepo::Repo> repo = repoFactory_.Build(request.repository());
  blobSender sender(stream);
  chunk::Chunker chunker = chunk::New(sender);

  // The walk itself is restricted to blobs, so processBlobs needs no type check of its own.
  std::shared_ptr<gitpipe::RevisionIterator> revisions =
      gitpipe::Revlist(ctx, *repo, {request.revisions().begin(), request.revisions().end()},
                       {gitpipe::WithObjects(), gitpipe::WithObjectTypeFilter("blob")});

  ListBlobsResponse::Blob item;
  const bool withPaths = request.with_paths();
  Error err = processBlobs(ctx, *repo, std::move(revisions), nullptr, request.limit(), request.bytes_limit(),
                           [&](const std::string& oid, int64_t size, std::string_view data, const std::string& path) {
                             // The item is reused for every piece; clearing it keeps fields of the
                             // previous piece from carrying over.
                             item.Clear();
                             item.set_oid(oid);
                             item.set_size(size);
                             item.set_data(std::string(data));
                             // Unlike the ID and size, the path is repeated on every piece of a
                             // blob.
                             if (withPaths) item.set_path(path);
                             return chunker.Send(item);
                           });
  if (err) return structerr::NewInternal("processing blobs: %w", err);
  // The chunker may still hold items that did not fill a message. On an error above, the handler
  // returns without this flush.
  if (Error err = chunker.Flush()) return structerr::NewInternal("%w", err);
  return Error();
}

Error Server::ListAllBlobs(const ListAllBlobsRequest& request, rpc::ServerWriter<ListAllBlobsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, *locator_, request.has_repository(), request.repository())) return err;

  std::shared_ptr<localrepo::Repo> repo = repoFactory_.Build(request.repository());
  allBlobsSender sender(stream);
  chunk::Chunker chunker = chunk::New(sender);

  std::shared_ptr<gitpipe::CatfileInfoIterator> all = gitpipe::CatfileInfoAllObjects(
      ctx, *repo,
      {gitpipe::WithSkipCatfileInfoResult([](const catfile::ObjectInfo& info) { return info.Type != "blob"; }),
       gitpipe::WithCatfileObjectTypeFilter("blob")});

  ListAllBlobsResponse::Blob item;
  // The same iterator is passed in both roles. processBlobs advances it as infos when bytesLimit
  // is zero and as ids otherwise, never as both, so no object is lost between two consumers.
  Error err = processBlobs(ctx, *repo, all, all, request.limit(), request.bytes_limit(),
                           [&](const std::string& oid, int64_t size, std::string_view data, const std::string&) {
                             item.Clear();
                             item.set_oid(oid);
                             item.set_size(size);
                             item.set_data(std::string(data));
                             return chunker.Send(item);
                           });
  if (err) return structerr::NewInternal("processing blobs: %w", err);
  // Sends the items still gathered in the chunker, without which the tail of the listing could be
  // lost.
  if (Error err = chunker.Flush()) return structerr::NewInternal("flushing blobs: %w", err);
  return Error();
}

}  // namespace ostrel::blob
