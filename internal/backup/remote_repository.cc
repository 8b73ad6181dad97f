/*
 * Carries out backup and restore operations on a repository held by another server, turning them
 * into RPCs. The handle keeps just the repository message and the connection, both const, so what
 * a call gathers lives in that call's locals or in the iterator it returns. Bundles and hooks pass
 * through two templates, one draining a response stream into a writer and one cutting a reader
 * into request messages, while patterns and reference updates are batched by a chunker through
 * small sender classes. In the client streams the first message must name the repository, and a
 * call's outcome is known only once sending has ended and the answer has been read. Resetting
 * references builds on the listing and object format calls to work out which updates to send.
 */
#include "internal/backup/remote_repository.h"

#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/backup/bundle_writer.h"
#include "internal/base/bufio.h"
#include "internal/base/format.h"
#include "internal/git/localrepo/bundle.h"
#include "internal/git/object_id.h"
#include "internal/git/reference_backend.h"
#include "internal/grpc/status/codes.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/structerr/structerr.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"
#include "streamio/streamio.h"

namespace ostrel::backup {
namespace {

// The server refuses to build an empty bundle with FailedPrecondition.
Error emptyBundleAs(const Error& err) {
  // Applied only to failures that receiveData meets; one from opening the stream keeps its own
  // code.
  if (structerr::GRPCCode(err) == codes::FailedPrecondition) return localrepo::ErrEmptyBundle;
  return err;
}

// Copies the data of every response of stream into out until the call
// ends; mapRecv may replace a receive failure.
template <typename Resp, typename Stream>
Error receiveData(Stream& stream, Writer& out, Error (*mapRecv)(const Error&)) {
  // Pieces go to out as they arrive, so a failure midway leaves the earlier ones written. Callers
  // that can't accept that pass a writer that holds data back.
  for (;;) {
    Result<Resp> resp = stream.Recv();
    if (!resp) {
      if (Is(resp.error(), ErrEOF)) return Error();
      return mapRecv != nullptr ? mapRecv(resp.error()) : resp.error();
    }
    if (resp->data().empty()) continue;
    if (Error err = out.Write(resp->data())) return err;
  }
}

// Sends in as the data of messages of at most streamio::WriteBufferSize
// bytes; first fills the first message's other fields.
template <typename Req, typename Stream>
Error sendData(Stream& stream, Reader& in, const std::function<void(Req&)>& first) {
  // This request outlives single writes: it carries the fields set by first until a send succeeds,
  // then a fresh one replaces it. Only the opening message therefore has the repository and
  // options, and the later ones have data alone.
  Req request;
  first(request);
  streamio::Writer writer = streamio::NewWriter([&](std::string_view chunk) -> Error {
    request.set_data(std::string(chunk));
    if (Error err = stream.Send(request)) return err;
    request = Req();
    return Error();
  });
  // The buffer has the size of the largest message, so one read never needs more than one. With
  // the 131072-byte limit, 300000 bytes that fill each read go out as 131072, 131072 and 37856.
  std::string buf(streamio::WriteBufferSize, '\0');
  for (;;) {
    Result<size_t> n = in.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return Error();
      return n.error();
    }
    if (Error err = writer.Write(std::string_view(buf.data(), *n))) return err;
  }
}

// Flattens a stream of pages into single references: buffer_ holds the page last received and
// next_ the position of the next unread entry. The stream is read only when a page is used up, so
// a failure on a later page shows up midway through the walk.
class remoteRefIterator final : public RefIterator {
 public:
  explicit remoteRefIterator(rpc::ClientReader<ListRefsResponse> stream) : stream_(std::move(stream)) {}

  bool Next() override {
    // A failure is final: the stream isn't read again and Err() keeps reporting it.
    if (err_) return false;
    // With pages {HEAD, main} and {v}, the first and third calls receive a page, and the fourth
    // meets the end of the stream.
    if (next_ == buffer_.size()) {
      if (Error err = refillBuffer()) {
        err_ = Errorf("refill buffer: %w", err);
        return false;
      }
    }
    // Still nothing after a refill means the walk is over, because the stream has ended or because
    // the page had no references. Err() stays empty in both cases, and an empty page stops the
    // walk even if others follow it.
    if (next_ == buffer_.size()) return false;
    const ListRefsResponse::Reference& r = buffer_[next_++];
    ref_ = git::Reference{git::ReferenceName(r.name()), r.target(), false};
    return true;
  }
  const git::Reference& Ref() const override { return ref_; }
  Error Err() const override { return err_; }
  Error Close() override { return Error(); }

 private:
  Error refillBuffer() {
    // Emptied before the receive, so that an ended or failed stream leaves position and size both
    // at 0, which Next takes as nothing left.
    buffer_.clear();
    next_ = 0;
    Result<ListRefsResponse> resp = stream_.Recv();
    if (!resp) {
      // The normal end is not an error here; Next recognises it by the empty buffer.
      if (Is(resp.error(), ErrEOF)) return Error();
      return Errorf("stream recv: %w", resp.error());
    }
    buffer_.assign(resp->references().begin(), resp->references().end());
    return Error();
  }

  rpc::ClientReader<ListRefsResponse> stream_;
  std::vector<ListRefsResponse::Reference> buffer_;
  size_t next_ = 0;
  git::Reference ref_;
  Error err_;
};

using bundleStream = rpc::ClientReaderWriter<CreateBundleFromRefListRequest, CreateBundleFromRefListResponse>;

// Merges requests of one pattern each into larger messages for the chunker. It holds the stream by
// reference, so the stream must outlive it.
class createBundleFromRefListSender final : public chunk::Sender {
 public:
  explicit createBundleFromRefListSender(bundleStream& stream) : stream_(stream) {}
  // This clears the repository too. Append sets it again with each pattern, so every message that
  // holds a pattern also names the repository.
  void Reset() override { chunk_.Clear(); }
  void Append(const google::protobuf::Message& m) override {
    // The cast is unchecked: the chunker using this sender must be given only this request type.
    const auto& request = static_cast<const CreateBundleFromRefListRequest&>(m);
    *chunk_.mutable_repository() = request.repository();
    for (const std::string& p : request.patterns()) chunk_.add_patterns(p);
  }
  Error Send() override {
    Error err = stream_.Send(chunk_);
    if (err && Is(err, ErrEOF)) {
      // The server has ended the call: its status is the real error.
      Result<CreateBundleFromRefListResponse> resp = stream_.Recv();
      // When the receive yields no failure of its own, the ErrEOF of the send is returned below.
      if (!resp && !Is(resp.error(), ErrEOF)) return resp.error();
    }
    return err;
  }

 private:
  bundleStream& stream_;
  CreateBundleFromRefListRequest chunk_;
};

using updateStream = rpc::ClientWriter<UpdateReferencesRequest, UpdateReferencesResponse>;

// Gathers single updates into messages that deliberately lack the repository: sendRefUpdates has
// already named it in the message it sends itself.
class updateRefsSender final : public chunk::Sender {
 public:
  explicit updateRefsSender(updateStream& stream) : stream_(stream) {}
  void Reset() override { refs_.clear(); }
  void Append(const google::protobuf::Message& m) override {
    refs_.push_back(static_cast<const UpdateReferencesRequest::Update&>(m));
  }
  Error Send() override {
    UpdateReferencesRequest request;
    for (auto& u : refs_) *request.add_updates() = u;
    Error err = stream_.Send(request);
    if (err && Is(err, ErrEOF)) {
      // ErrEOF on a send only says that the call is over. Closing and receiving fetches the status
      // that explains why, and that replaces ErrEOF if there is one.
      Result<UpdateReferencesResponse> resp = stream_.CloseAndRecv();
      if (!resp && !Is(resp.error(), ErrEOF)) return resp.error();
    }
    return err;
  }

 private:
  std::vector<UpdateReferencesRequest::Update> refs_;
  updateStream& stream_;
};

class remoteRepository final : public Repository {
 public:
  remoteRepository(::ostrel::Repository repo, std::shared_ptr<rpc::ClientConn> conn)
      : repo_(std::move(repo)), conn_(std::move(conn)) {}

  Error Create(const Context& ctx, const git::ObjectHash& hash, const git::ReferenceBackend& backend,
               const std::string& defaultBranch) override {
    // Converted before the request is built, so an unknown backend fails without an RPC.
    Result<::ostrel::ReferenceBackend> proto = git::ReferenceBackendToProto(backend);
    if (!proto) return Errorf("remote repository: create: %w", proto.error());
    CreateRepositoryRequest request;
    *request.mutable_repository() = repo_;
    request.set_default_branch(defaultBranch);
    request.set_object_format(hash.ProtoFormat);
    request.set_reference_backend(*proto);
    if (auto r = repoClient().CreateRepository(ctx, request); !r) {
      return Errorf("remote repository: create: %w", r.error());
    }
    return Error();
  }

  Error CreateBundle(const Context& ctx, Writer& out, Reader* patterns) override {
    // Null and empty differ: a reader without any lines still takes the pattern call, and only
    // null takes the plain one.
    if (patterns != nullptr) return createBundlePatterns(ctx, out, *patterns);
    CreateBundleRequest request;
    *request.mutable_repository() = repo_;
    auto stream = repoClient().CreateBundle(ctx, request);
    if (!stream) return Errorf("remote repository: create bundle: %w", stream.error());
    // The server may have sent part of the header before it refuses an
    // empty bundle: nothing reaches out before the pack begins.
    bundleWriter held(out);
    Error err = receiveData<CreateBundleResponse>(*stream, held, emptyBundleAs);
    // Flushed only after a clean end. If the server sends "# v2 git bundle\n" and then refuses,
    // those bytes stay in held and out remains empty.
    if (!err) err = held.Flush();
    if (err) return Errorf("remote repository: create bundle: %w", err);
    return Error();
  }

  // Asks for the object format as a probe. ObjectHash wraps with %w, so the status code can still
  // be read; any failure but NotFound is returned as an error rather than as a missing repository.
  Result<bool> Exists(const Context& ctx) override {
    Result<git::ObjectHash> hash = ObjectHash(ctx);
    if (hash) return true;
    if (structerr::GRPCCode(hash.error()) == codes::NotFound) return false;
    return std::unexpected(hash.error());
  }

  Error FetchBundle(const Context& ctx, Reader& bundle, bool updateHead) override {
    auto stream = repoClient().FetchBundle(ctx);
    if (!stream) return Errorf("remote repository: fetch bundle: %w", stream.error());
    if (Error err = sendData<FetchBundleRequest>(*stream, bundle, [&](FetchBundleRequest& r) {
          *r.mutable_repository() = repo_;
          r.set_update_head(updateHead);
        })) {
      return Errorf("remote repository: fetch bundle: %w", err);
    }
    // Ends the sending side and waits for the server's verdict. Sends that succeeded don't yet
    // mean that the bundle was applied.
    if (auto r = stream->CloseAndRecv(); !r) return Errorf("remote repository: fetch bundle: %w", r.error());
    return Error();
  }

  Error GetCustomHooks(const Context& ctx, Writer& out) override {
    GetCustomHooksRequest request;
    *request.mutable_repository() = repo_;
    auto stream = repoClient().GetCustomHooks(ctx, request);
    if (!stream) return Errorf("remote repository: get custom hooks: %w", stream.error());
    // Written straight to out, unlike bundles: after an error, out may hold the beginning of the
    // data.
    if (Error err = receiveData<GetCustomHooksResponse>(*stream, out, nullptr)) {
      return Errorf("remote repository: get custom hooks: %w", err);
    }
    return Error();
  }

  Result<git::ReferenceName> HeadReference(const Context& ctx) override {
    FindDefaultBranchNameRequest request;
    *request.mutable_repository() = repo_;
    request.set_head_only(true);
    auto r = refClient().FindDefaultBranchName(ctx, request);
    if (!r) return std::unexpected(Errorf("remote repository: head reference: %w", r.error()));
    return git::ReferenceName(r->name());
  }

  Result<std::unique_ptr<RefIterator>> ListRefs(const Context& ctx) override {
    ListRefsRequest request;
    *request.mutable_repository() = repo_;
    request.add_patterns("refs/");
    // HEAD is asked for besides everything under refs/, so users of the listing must expect an
    // entry that is not an ordinary reference; ResetRefs skips it.
    request.set_head(true);
    auto stream = refClient().ListRefs(ctx, request);
    if (!stream) return std::unexpected(Errorf("remote repository: new ref iterator: %w", stream.error()));
    // Success means only that the stream opened. Callers must check Err() once Next returns false.
    return std::unique_ptr<RefIterator>(std::make_unique<remoteRefIterator>(std::move(*stream)));
  }

  // Nothing is cached: each call is an RPC, including those made through Exists and ResetRefs.
  Result<git::ObjectHash> ObjectHash(const Context& ctx) override {
    ObjectFormatRequest request;
    *request.mutable_repository() = repo_;
    auto r = repoClient().ObjectFormat(ctx, request);
    if (!r) return std::unexpected(Errorf("remote repository: object hash: %w", r.error()));
    return git::ObjectHashByProto(r->format());
  }

  Error Remove(const Context& ctx) override {
    RemoveRepositoryRequest request;
    *request.mutable_repository() = repo_;
    auto r = repoClient().RemoveRepository(ctx, request);
    if (!r && structerr::GRPCCode(r.error()) != codes::NotFound) {
      return Errorf("remote repository: remove: %w", r.error());
    }
    return Error();
  }

  Error ResetRefs(const Context& ctx, const std::vector<git::Reference>& refs, bool optimistic) override;

  Error SetCustomHooks(const Context& ctx, Reader& hooks) override {
    auto stream = repoClient().SetCustomHooks(ctx);
    if (!stream) return Errorf("remote repository: set custom hooks: %w", stream.error());
    if (Error err = sendData<SetCustomHooksRequest>(
            *stream, hooks, [&](SetCustomHooksRequest& r) { *r.mutable_repository() = repo_; })) {
      return Errorf("remote repository: set custom hooks: %w", err);
    }
    if (auto r = stream->CloseAndRecv(); !r) return Errorf("remote repository: set custom hooks: %w", r.error());
    return Error();
  }

  Error SetHeadReference(const Context& ctx, const git::ReferenceName& reference) override {
    WriteRefRequest request;
    *request.mutable_repository() = repo_;
    request.set_ref("HEAD");
    // The revision is a reference name here, not an object ID. ResetRefs leaves HEAD alone, so its
    // target has to be set separately.
    request.set_revision(reference.String());
    if (auto r = repoClient().WriteRef(ctx, request); !r) return Errorf("write HEAD ref: %w", r.error());
    return Error();
  }

 private:
  RepositoryServiceClient repoClient() const { return RepositoryServiceClient(conn_); }
  RefServiceClient refClient() const { return RefServiceClient(conn_); }

  Error createBundlePatterns(const Context& ctx, Writer& out, Reader& patterns);
  Error sendRefUpdates(const Context& ctx, const std::vector<UpdateReferencesRequest::Update>& updates);

  const ::ostrel::Repository repo_;
  const std::shared_ptr<rpc::ClientConn> conn_;
};

// Sends all the patterns, one per line, before it reads any of the bundle. The answer is then
// handled as in CreateBundle, with the header held back until the pack begins.
Error remoteRepository::createBundlePatterns(const Context& ctx, Writer& out, Reader& patterns) {
  auto stream = repoClient().CreateBundleFromRefList(ctx);
  if (!stream) return Errorf("remote repository: create bundle patterns: %w", stream.error());
  createBundleFromRefListSender sender(*stream);
  chunk::Chunker chunker(sender);
  BufferedReader lines(patterns);
  for (;;) {
    std::string line;
    Error readErr = lines.ReadUntil('\n', line);
    if (readErr && !Is(readErr, ErrEOF)) return Errorf("remote repository: create bundle patterns: %w", readErr);
    // A last pattern without its line feed still counts.
    if (line.ends_with('\n')) line.pop_back();
    // Only an empty rest at the end of input is dropped; a blank line before it is sent as an
    // empty pattern. "a\n" gives "a", while "a\n\nb" gives "a", "" and "b".
    if (!line.empty() || !readErr) {
      CreateBundleFromRefListRequest request;
      *request.mutable_repository() = repo_;
      request.add_patterns(std::move(line));
      if (Error err = chunker.Send(request)) return Errorf("remote repository: create bundle patterns: send: %w", err);
    }
    if (readErr) break;
  }
  // Sends the patterns still waiting in the last, partly filled chunk, which has to happen before
  // the sending side is closed.
  if (Error err = chunker.Flush()) return Errorf("remote repository: create bundle patterns: flush: %w", err);
  // Tells the server that the list is complete. Without it, a server that reads to the end of the
  // list would wait for more while this side waits for the bundle.
  if (Error err = stream->CloseSend()) return Errorf("remote repository: create bundle patterns: close: %w", err);
  bundleWriter held(out);
  Error err = receiveData<CreateBundleFromRefListResponse>(*stream, held, emptyBundleAs);
  if (!err) err = held.Flush();
  if (err) return Errorf("remote repository: create bundle patterns: recv: %w", err);
  return Error();
}

// Compares the server's references with refs and sends only the difference. If the server has main
// at a and v at b, and refs asks for main at d and new at e, then v is removed, main is changed
// and new is created; a reference already at its target costs nothing.
Error remoteRepository::ResetRefs(const Context& ctx, const std::vector<git::Reference>& refs, bool optimistic) {
  // An empty list would otherwise mark every listed reference except HEAD for removal.
  if (refs.empty()) return NewError("empty refs list");

  std::vector<git::Reference> current;
  {
    Result<std::unique_ptr<RefIterator>> it = ListRefs(ctx);
    if (!it) return Errorf("list refs: %w", it.error());
    while ((*it)->Next()) current.push_back((*it)->Ref());
    // Next returns false for a failure as well as for the end. Without this check a listing cut
    // short would pass for a full one, and references beyond the cut would escape removal.
    if (Error err = (*it)->Err(); err && !Is(err, ErrEOF)) return Errorf("list refs: %w", err);
  }
  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return Errorf("object hash: %w", hash.error());

  std::unordered_set<std::string> wanted;
  for (const git::Reference& ref : refs) wanted.insert(ref.Name.String());

  std::vector<UpdateReferencesRequest::Update> removals;
  for (const git::Reference& ref : current) {
    // HEAD may be absent from refs without being deleted; the loop over refs below ignores it in
    // the same way.
    if (ref.Name.String() == "HEAD" || wanted.contains(ref.Name.String())) continue;
    UpdateReferencesRequest::Update u;
    u.set_reference(ref.Name.String());
    // The all-zero ID requests deletion. Its length depends on the repository's format, 40 digits
    // for SHA-1 and 64 for SHA-256, which is why the hash is fetched first.
    u.set_new_object_id(hash->ZeroOID.String());
    removals.push_back(std::move(u));
  }
  std::unordered_map<std::string, std::string> targets;
  for (const git::Reference& ref : current) targets.emplace(ref.Name.String(), ref.Target);
  std::vector<UpdateReferencesRequest::Update> changes;
  for (const git::Reference& ref : refs) {
    if (ref.Name.String() == "HEAD") continue;
    auto t = targets.find(ref.Name.String());
    // A name the server lacks isn't found in targets and so becomes a change, which creates it.
    if (t != targets.end() && t->second == ref.Target) continue;
    UpdateReferencesRequest::Update u;
    u.set_reference(ref.Name.String());
    u.set_new_object_id(ref.Target);
    changes.push_back(std::move(u));
  }

  // Removals and changes share one call, removals first, so a single result covers both and any
  // failure is returned.
  if (!optimistic) {
    removals.insert(removals.end(), changes.begin(), changes.end());
    if (Error err = sendRefUpdates(ctx, removals)) return Errorf("update refs: %w", err);
    return Error();
  }
  // Two calls here, so that a refused change can't fail the removals along with it. A failed
  // removal still fails the reset, and the changes are then not attempted.
  if (Error err = sendRefUpdates(ctx, removals)) return Errorf("remove refs: %w", err);
  // What the fetched bundles have not set already is set where it can be;
  // the restore checks the references afterwards.
  (void)sendRefUpdates(ctx, changes);
  return Error();
}

// Sends updates in their given order as one UpdateReferences call. The first goes alone in a
// message that names the repository, and the chunker batches the rest: of three updates, the first
// message has one and the next has two if they fit in one chunk.
Error remoteRepository::sendRefUpdates(const Context& ctx, const std::vector<UpdateReferencesRequest::Update>& updates) {
  // No updates means no call at all, so a reset that finds nothing to change only reads from the
  // server.
  if (updates.empty()) return Error();
  auto stream = refClient().UpdateReferences(ctx);
  if (!stream) return Errorf("open stream: %w", stream.error());
  UpdateReferencesRequest first;
  *first.mutable_repository() = repo_;
  *first.add_updates() = updates.front();
  if (Error err = stream->Send(first)) return Errorf("send initial request: %w", err);
  updateRefsSender sender(*stream);
  chunk::Chunker chunker(sender);
  for (size_t i = 1; i < updates.size(); ++i) {
    if (Error err = chunker.Send(updates[i])) return Errorf("send ref update: %w", err);
  }
  if (Error err = chunker.Flush()) return Errorf("flush ref update chunker: %w", err);
  // A rejected update may surface only here, after every send has succeeded, so this result must
  // not be dropped.
  if (auto r = stream->CloseAndRecv(); !r) return Errorf("close stream: %w", r.error());
  return Error();
}

}  // namespace

std::unique_ptr<Repository> NewRemoteRepository(const ::ostrel::Repository& repo,
                                                std::shared_ptr<rpc::ClientConn> conn) {
  // Copies the repository message and contacts nobody: a handle says nothing about whether the
  // repository exists or the server answers.
  return std::make_unique<remoteRepository>(repo, std::move(conn));
}

}  // namespace ostrel::backup
