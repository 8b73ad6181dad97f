/*
 * Streams blob content to clients from `cat-file` processes lent by the cache. GetBlob answers for
 * one object, GetBlobs for a list of revision and path pairs, in their order. Both validate first,
 * borrow their readers, and register the return of each reader at once, so that it happens on
 * whichever way the call ends. Metadata goes out with the first message of a blob and later
 * messages carry data alone. An object reader delivers one object after another, so content must
 * be drained before the next object is asked for, or left unread only when the call is done with
 * the reader.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/defer.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/catfile/tree_entries.h"
#include "internal/git/reference.h"
#include "internal/helper/lines/lines.h"
#include "internal/ostrel/service/blob/helpers.h"
#include "internal/ostrel/service/blob/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::blob {

namespace {

// Tails of blobs up to this size are read after a line range so that the
// `cat-file` process can be lent again; larger ones cost more to read than
// a new process.
constexpr int64_t kMaxDrainSize = 16 * 1024 * 1024;

// Built on the first call and only read afterwards, so concurrent calls can share it.
const std::map<TreeEntry::EntryType, ObjectType>& treeEntryToObjectType() {
  static const std::map<TreeEntry::EntryType, ObjectType> table = {
      {TreeEntry::BLOB, ObjectType::BLOB},
      {TreeEntry::TREE, ObjectType::TREE},
      {TreeEntry::COMMIT, ObjectType::COMMIT},
  };
  return table;
}

// Returns plain errors, which GetBlob wraps as InvalidArgument. Lines count from 1 and both ends
// are included: 2 to 3 is two lines, 2 to 2 is one. An end past the last line is allowed.
Error validateRequest(const Context& ctx, const storages::Locator& locator, const GetBlobRequest& req) {
  if (Error err = validateRepository(ctx, locator, req.has_repository(), req.repository())) return err;
  if (req.oid().empty()) return NewError("empty Oid");
  if (req.has_line_range()) {
    if (req.line_range().start() == 0) return NewError("line range start must be at least 1");
    if (req.line_range().end() < req.line_range().start()) {
      return NewError("line range end must not be smaller than start");
    }
  }
  return Error();
}

// Checks the revisions of all pairs before anything is sent, so one bad pair fails the call
// without a partial answer. Paths are not checked here; a path the finder refuses fails the call
// later, with the readers already lent.
Error validateGetBlobsRequest(const Context& ctx, const storages::Locator& locator, const GetBlobsRequest& req) {
  if (Error err = validateRepository(ctx, locator, req.has_repository(), req.repository())) return err;
  if (req.revision_paths().empty()) return NewError("empty RevisionPaths");
  for (const GetBlobsRequest::RevisionPath& rp : req.revision_paths()) {
    if (Error err = git::ValidateRevision(rp.revision())) return err;
  }
  return Error();
}

// A reader that ends after limit bytes of r.
class limitedReader final : public Reader {
 public:
  // Keeps a reference to r, which must outlive this reader.
  limitedReader(Reader& r, int64_t limit) : r_(r), left_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return std::unexpected(ErrEOF);
    // Shrinking the buffer keeps r from handing out more than is left. With 3 bytes left, a source
    // holding "b\nc\n" yields "b\nc", and the next call ends with EOF without touching r.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    Result<size_t> n = r_.Read(buf);
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  Reader& r_;
  int64_t left_;
};

// Streams up to limit bytes of blob to send, then drains the blob; the
// first piece goes out in first. The error is the first one, drain included.
Error sendBlobTreeEntry(const Context& ctx, GetBlobsResponse first, rpc::ServerWriter<GetBlobsResponse>& stream,
                        catfile::ObjectContentReader& reader, int64_t limit) {
  // The size comes from the info reader, through the response. A negative limit means the whole
  // blob: for a size of 100,000, the limit 40,000 gives 40,000, and -1 or 200,000 gives 100,000.
  const int64_t size = first.size();
  const int64_t effective = (limit < 0 || limit > size) ? size : limit;
  // Reached with limit 0 and with an empty blob. The object is not requested at all, so there is
  // nothing to drain.
  if (effective == 0) {
    if (Error err = stream.Send(first)) return structerr::NewInternal("send: %w", err);
    return Error();
  }

  Result<catfile::Object> object = reader.Object(ctx, git::Revision(first.oid()));
  if (!object) return structerr::NewInternal("read object: %w", object.error());

  Error result;
  // A wrong type is noted but does not return yet, because the content is already on its way and
  // has to be discarded below.
  if (object->Type != "blob") {
    result = structerr::NewInternal("blob got unexpected type %q", object->Type);
  } else {
    bool firstSent = false;
    streamio::Writer sw = streamio::NewWriter([&](std::string_view piece) -> Error {
      GetBlobsResponse msg;
      if (!firstSent) {
        msg = first;
        firstSent = true;
      }
      msg.set_data(std::string(piece));
      return stream.Send(msg);
    });
    std::string buf(kCopyBufferSize, '\0');
    copyResult copied = copyLimited(sw, *object, effective, buf);
    // The copy stopped without an error but too early. The client has already been told the size,
    // so a short answer must not pass as success.
    if (!copied.err && copied.copied < effective) copied.err = ErrEOF;
    if (copied.err) result = structerr::NewInternal("send: %w", copied.err);
  }
  // Runs after a failed copy as well, since the next pair uses the same reader. After a cut at
  // 40,000 of 100,000 bytes it removes the other 60,000. An error from the copy takes precedence
  // over one from here.
  if (Error err = discard(*object); err && !result) result = structerr::NewInternal("discarding data: %w", err);
  return result;
}

}  // namespace

Error Server::GetBlob(const GetBlobRequest& request, rpc::ServerWriter<GetBlobResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRequest(ctx, *locator_, request)) return structerr::NewInvalidArgument("%w", err);

  std::shared_ptr<localrepo::Repo> repo = repoFactory_.Build(request.repository());
  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("create object reader: %w", lent.error());
  DeferStack release;
  // Pushed before the first read, so that each return below gives the reader back.
  release.Push(lent->second);
  catfile::ObjectContentReader& reader = *lent->first;

  // The ID is handed to `cat-file` as a revision; one holding a line
  // separator is refused by the reader with InvalidArgument, which the
  // wrapping below keeps.
  Result<catfile::Object> object = reader.Object(ctx, git::Revision(request.oid()));
  // A missing object is no failure for this RPC; it falls through to the empty answer. Other
  // errors end the call.
  if (!object && As<catfile::NotFoundError>(object.error()) == nullptr) {
    return structerr::NewInternal("read object: %w", object.error());
  }
  if (!object || object->Type != "blob") {
    // Another type's content is not wanted; it is read all the same so
    // that the process goes back clean.
    if (object) (void)discard(*object);
    // Size 0 with an empty oid is how the client recognises a missing object or one that is no
    // blob. An empty blob also has size 0 but carries its oid.
    if (Error err = stream.Send(GetBlobResponse())) return structerr::NewInternal("sending empty response: %w", err);
    return Error();
  }

  const int64_t size = object->Size;
  int64_t readLimit = size;
  // A negative limit leaves the whole size, 0 asks for metadata only, and a limit above the size
  // has no effect.
  if (request.limit() >= 0 && request.limit() < readLimit) readLimit = request.limit();

  GetBlobResponse first;
  first.set_size(size);
  // Taken from the object, not from the request, which may name a revision such as "main:hundred".
  first.set_oid(object->Oid.String());
  if (readLimit == 0) {
    // With size 0 there is no content to skip, so the object is finished cheaply and the process
    // can be lent again. With limit 0 on a larger blob the content stays unread.
    if (size == 0) (void)discard(*object);
    if (Error err = stream.Send(first)) return structerr::NewInternal("sending empty blob: %w", err);
    return Error();
  }

  bool firstSent = false;
  // Called once per piece. firstSent is also read after the line range copy, to learn whether a
  // message went out at all.
  streamio::Writer sw = streamio::NewWriter([&](std::string_view piece) -> Error {
    GetBlobResponse msg;
    if (!firstSent) {
      msg = first;
      firstSent = true;
    }
    msg.set_data(std::string(piece));
    return stream.Send(msg);
  });
  std::string buf(kCopyBufferSize, '\0');

  if (!request.has_line_range()) {
    copyResult copied = copyLimited(sw, *object, readLimit, buf);
    // An object that ends before readLimit is an error, as the size was already announced.
    if (!copied.err && copied.copied < readLimit) copied.err = ErrEOF;
    if (copied.err) return structerr::NewInternal("send: %w", copied.err);
    // A whole blob is read to its end, so the reader goes back clean; a
    // cut one is left unread and its process is closed on release.
    if (readLimit == size) {
      if (Error err = discard(*object)) return structerr::NewInternal("send: %w", err);
    }
    return Error();
  }

  std::unique_ptr<Reader> lines =
      lines::NewRangeReader(*object, request.line_range().start(), request.line_range().end());
  limitedReader limited(*lines, readLimit);
  // The -1 leaves the cutting to limitedReader. A short result is normal here, since a range
  // usually holds less than readLimit, so there is no check for an early end.
  if (copyResult copied = copyLimited(sw, limited, -1, buf); copied.err) {
    return structerr::NewInternal("send: %w", copied.err);
  }
  if (size <= kMaxDrainSize) {
    if (Error err = discard(*object)) return structerr::NewInternal("draining blob: %w", err);
  }
  if (!firstSent) {
    if (Error err = stream.Send(first)) return structerr::NewInternal("sending empty blob: %w", err);
  }
  return Error();
}

Error Server::GetBlobs(const GetBlobsRequest& request, rpc::ServerWriter<GetBlobsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateGetBlobsRequest(ctx, *locator_, request)) return structerr::NewInvalidArgument("%w", err);

  std::shared_ptr<localrepo::Repo> repo = repoFactory_.Build(request.repository());
  DeferStack release;
  auto objectReader = catfileCache_->ObjectReader(ctx, *repo);
  if (!objectReader) return structerr::NewInternal("creating object reader: %w", objectReader.error());
  release.Push(objectReader->second);
  auto infoReader = catfileCache_->ObjectInfoReader(ctx, *repo);
  if (!infoReader) return structerr::NewInternal("creating object info reader: %w", infoReader.error());
  // The object reader is already registered at this point, so it goes back even when the info
  // reader can't be had.
  release.Push(infoReader->second);

  // The finder reads trees through the same object reader that later delivers the blobs. That is
  // why sendBlobTreeEntry has to drain each blob it reads before the next lookup.
  catfile::TreeEntryFinder finder = catfile::NewTreeEntryFinder(*objectReader->first);
  for (const GetBlobsRequest::RevisionPath& rp : request.revision_paths()) {
    std::string path = rp.path();
    // "dir/file/" becomes "dir/file", and the response carries the trimmed path. A lone "/" is
    // kept as it is.
    if (path.size() > 1) {
      while (!path.empty() && path.back() == '/') path.pop_back();
    }

    Result<std::optional<TreeEntry>> entry = finder.FindByRevisionAndPath(ctx, rp.revision(), path);
    if (!entry) return structerr::NewInternal("find by revision and path: %w", entry.error());

    GetBlobsResponse response;
    response.set_revision(rp.revision());
    response.set_path(path);
    // An unknown revision and a missing path are both answered with revision and path alone, and
    // the call goes on.
    if (!entry->has_value() || (*entry)->oid().empty()) {
      if (Error err = stream.Send(response)) return structerr::NewInternal("send: %w", err);
      continue;
    }
    const TreeEntry& found = **entry;
    response.set_mode(found.mode());
    response.set_oid(found.oid());

    // Handled before the info lookup: a submodule's commit belongs to another repository, so
    // looking it up here would normally fail the whole call.
    if (found.type() == TreeEntry::COMMIT) {
      response.set_is_submodule(true);
      response.set_type(ObjectType::COMMIT);
      if (Error err = stream.Send(response)) return structerr::NewInternal("send: %w", err);
      continue;
    }

    // The header alone gives the size, so trees and blobs asked for with limit 0 cost no content
    // read.
    Result<catfile::ObjectInfo> info = infoReader->first->Info(ctx, git::Revision(found.oid()));
    if (!info) return structerr::NewInternal("read object info: %w", info.error());
    response.set_size(info->Size);
    auto type = treeEntryToObjectType().find(found.type());
    if (type != treeEntryToObjectType().end()) response.set_type(type->second);

    if (response.type() == ObjectType::TREE) {
      if (Error err = stream.Send(response)) return structerr::NewInternal("send: %w", err);
      continue;
    }
    if (response.type() == ObjectType::BLOB) {
      if (Error err = sendBlobTreeEntry(ctx, std::move(response), stream, *objectReader->first, request.limit())) {
        return err;
      }
    }
  }
  return Error();
}

}  // namespace ostrel::blob
