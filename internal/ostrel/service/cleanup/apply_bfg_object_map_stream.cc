// ApplyBfgObjectMapStream: reads the object map of an outside rewrite from
// the request stream, deletes the internal references that lead to
// rewritten objects and answers the type of every rewritten object.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/defer.h"
#include "internal/git/catfile/object_info.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/ostrel/service/cleanup/cleaner.h"
#include "internal/ostrel/service/cleanup/objectmap.h"
#include "internal/ostrel/service/cleanup/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/adapters.h"

namespace ostrel::service::cleanup {

namespace {

using bfgStream = rpc::ServerReaderWriter<ApplyBfgObjectMapStreamRequest, ApplyBfgObjectMapStreamResponse>;
using Entry = ApplyBfgObjectMapStreamResponse::Entry;

// The chunker's sender: gathers entries into one response.
class bfgStreamWriter final : public chunk::Sender {
 public:
  explicit bfgStreamWriter(bfgStream& stream) : stream_(stream) {}
  void Append(const google::protobuf::Message& item) override {
    const auto* entry = dynamic_cast<const Entry*>(&item);
    if (entry == nullptr) throw std::logic_error("bfgStreamWriter: unexpected " + item.GetTypeName());
    *response_.add_entries() = *entry;
  }
  void Reset() override { response_.clear_entries(); }
  Error Send() override { return stream_.Send(response_); }

 private:
  bfgStream& stream_;
  ApplyBfgObjectMapStreamResponse response_;
};

// Types the entries and hands them to the chunker.
class notifier {
 public:
  notifier(catfile::ObjectInfoReader& reader, chunk::Chunker& chunker) : reader_(reader), chunker_(chunker) {}

  Error notify(const Context& ctx, std::string_view oldOID, std::string_view newOID, bool isInternalReference) {
    Entry entry;
    entry.set_type(lookupType(ctx, newOID, isInternalReference));
    entry.set_old_oid(std::string(oldOID));
    entry.set_new_oid(std::string(newOID));
    return chunker_.Send(entry);
  }

 private:
  // COMMIT where internal references led, else the new object's type:
  // UNKNOWN when it cannot be read (the zero ID of a removed object).
  ObjectType lookupType(const Context& ctx, std::string_view oid, bool isInternalReference) {
    if (isInternalReference) return COMMIT;
    Result<catfile::ObjectInfo> info = reader_.Info(ctx, git::Revision(std::string(oid)));
    if (!info) return UNKNOWN;
    if (info->Type == "commit") return COMMIT;
    if (info->Type == "blob") return BLOB;
    if (info->Type == "tree") return TREE;
    if (info->Type == "tag") return TAG;
    return UNKNOWN;
  }

  catfile::ObjectInfoReader& reader_;
  chunk::Chunker& chunker_;
};

}  // namespace

Error Server::ApplyBfgObjectMapStream(bfgStream& stream) {
  const Context& ctx = stream.context();
  Result<ApplyBfgObjectMapStreamRequest> first = stream.Recv();
  if (!first) return structerr::NewInternal("%w", first.error());

  const storages::RepositoryMessage message(first->repository());
  if (Error err = locator_->ValidateRepository(ctx, first->has_repository() ? &message : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first->repository());

  // The map's pieces in arrival order, the first message's included;
  // messages without a piece are skipped, however many come.
  bool firstPending = true;
  streamio::MessageReader reader([&]() -> std::pair<std::string, Error> {
    if (std::exchange(firstPending, false)) return {std::move(*first->mutable_object_map()), Error()};
    Result<ApplyBfgObjectMapStreamRequest> req = stream.Recv();
    if (!req) return {"", req.error()};
    return {std::move(*req->mutable_object_map()), Error()};
  });
  bfgStreamWriter writer(stream);
  chunk::Chunker chunker(writer);

  auto lent = catfileCache_->ObjectInfoReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("%w", lent.error());
  DeferStack defers;
  defers.Push(lent->second);
  notifier n(*lent->first, chunker);

  Result<cleaner> c = newCleaner(ctx, logger_, *repo,
                                 [&n](const Context& ctx, std::string_view oldOID, std::string_view newOID,
                                      bool isInternalReference) {
                                   return n.notify(ctx, oldOID, newOID, isInternalReference);
                                 });
  if (!c) return structerr::NewInternal("%w", c.error());

  if (Error err = c->applyObjectMap(ctx, reader)) {
    if (Is(err, errInvalidObjectMap)) return structerr::NewInvalidArgument("%w", err);
    return structerr::NewInternal("%w", err);
  }
  if (Error err = chunker.Flush()) return structerr::NewInternal("%w", err);
  return nullptr;
}

}  // namespace ostrel::service::cleanup
